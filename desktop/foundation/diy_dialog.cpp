/*
 * Implements the skinned dialog. The constructor binds the paint, size, mouse, key and
 * caption-button handlers and registers for language changes. The first Show or ShowModal runs
 * OnInitDialog once, which makes the caption buttons and the window's shape. Each paint applies
 * pending texts, composes the background at the window's skin scale, draws it, then refreshes the
 * shown children so they redraw over it through BackdropPixels. A band along the top drags the
 * window under mouse capture, and KeepArtSize corrects the client size after the window manager
 * resizes it, at most five times per Show or SetArtSize.
 */
#include "desktop/foundation/diy_dialog.h"

#include <wx/dcbuffer.h>
#include <wx/dcmemory.h>
#include <wx/graphics.h>

#include <memory>

#include "desktop/foundation/languages.h"
#include "desktop/foundation/skin_buttons.h"
#include "desktop/foundation/skin_draw.h"
#include "desktop/foundation/skin_image.h"

wxDEFINE_EVENT(EVT_HIDE_MAIN_WINDOW, wxCommandEvent);

// Ids 0, 1 and 2 have their own logo; any other id keeps the previous one. That includes the -1
// that Compose passes when there is no language service, so m_logoImage stays 0, meaning no logo,
// until a known id appears.
int LogoForLanguage(int language, int previous) {
  switch (language) {
    case 0: return 344;
    case 1: return 376;
    case 2: return 377;
    default: return previous;
  }
}

// Positions are in the dialog's logical pixels, and Compose scales them. Kind 129 gets its picture
// only with the flag set; unknown kinds get none.
std::vector<Decoration> DecorationsFor(int dialogKind, bool decorationFlag) {
  switch (dialogKind) {
    case 101: return {{386, 178, 56}, {386, 178, 105}, {386, 178, 154}};
    case 102: return {{369, 109, 62}, {369, 109, 105}};
    case 129: return decorationFlag ? std::vector<Decoration>{{370, 29, 349}} : std::vector<Decoration>{};
    default: return {};
  }
}

namespace {

// Falls back to 355 by 197 when the picture fails to load, so the window never gets a zero size.
wxSize SizeOfPng(int id) {
  wxImage image;
  if (LoadImageResource(image, id)) return image.GetSize();
  return wxSize(355, 197);
}

}  // namespace

CDiyDialog::CDiyDialog(wxWindow* parent, int templateId, int backgroundPng, const wxString& title)
    : wxDialog(parent, templateId, title, wxDefaultPosition, SizeOfPng(backgroundPng),
               wxBORDER_NONE | wxFRAME_SHAPED),
      m_backgroundImage(backgroundPng) {
  // With the paint background style, wx does not erase the window before OnPaint, which covers the
  // whole client area itself.
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  // Made at the picture's size; KeepArtSize corrects the client area once the window maps.
  m_artSize = SizeOfPng(backgroundPng);
  // Released again in the destructor, which checks for null.
  m_languages = CLanguages::GetInstance();
  m_languages->RegisterCallback(this);
  Bind(wxEVT_PAINT, &CDiyDialog::OnPaint, this);
  Bind(wxEVT_SIZE, &CDiyDialog::OnSize, this);
  Bind(wxEVT_LEFT_DOWN, &CDiyDialog::OnLeftDown, this);
  Bind(wxEVT_LEFT_UP, &CDiyDialog::OnLeftUp, this);
  Bind(wxEVT_MOTION, &CDiyDialog::OnMotion, this);
  Bind(wxEVT_MOUSE_CAPTURE_LOST, &CDiyDialog::OnCaptureLost, this);
  Bind(wxEVT_CHAR_HOOK, &CDiyDialog::OnCharHook, this);
  // The caption buttons are created later, in OnInitDialog; binding by id on the dialog still
  // catches their clicks because button events propagate to the parent.
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnBnClickedClose(); }, kCloseButtonId);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnBnClickedMinimize(); }, kMinimizeButtonId);
}

CDiyDialog::~CDiyDialog() {
  if (m_languages) {
    m_languages->UnregisterCallback(this);
    m_languages->Release();
  }
}

void CDiyDialog::SetArtSize(const wxSize& size) {
  m_artSize = size;
  m_resizeTries = 0;
  // A mapped window's size would include the manager's frame: the client area is what
  // counts. Before the window maps, the frame is only guessed; the size is made then and the
  // client area is corrected once it shows (KeepArtSize).
  if (IsShown()) SetClientSize(size);
  else SetSize(size);
}

void CDiyDialog::KeepArtSize() {
  // For example, a manager that keeps shrinking the window gets five corrections and is then left
  // alone until Show or SetArtSize resets the count.
  if (m_artSize.x <= 0 || IsIconized() || GetClientSize() == m_artSize || m_resizeTries >= 5) return;
  ++m_resizeTries;
  SetClientSize(m_artSize);
}

void CDiyDialog::OnLanguageChanged() {
  m_textsApplied = false;
  Refresh(false);
}

void CDiyDialog::BeforePaint() {
  if (m_textsApplied) return;
  m_textsApplied = true;
  ApplyLanguageTexts();
}

void CDiyDialog::EnsureInit() {
  if (m_initDone) return;
  m_initDone = true;
  OnInitDialog();
  // Tab goes through the dialog's own controls first; the caption buttons come last.
  wxWindow* last = GetChildren().empty() ? nullptr : GetChildren().GetLast()->GetData();
  for (CTransparentButton* b : {m_minimizeButton, m_closeButton}) {
    if (b && last && b != last) {
      b->MoveAfterInTabOrder(last);
      last = b;
    }
  }
}

int CDiyDialog::ShowModal() {
  EnsureInit();
  return wxDialog::ShowModal();
}

bool CDiyDialog::Show(bool show) {
  if (show) EnsureInit();
  if (show) m_resizeTries = 0;
  // Show returns false when the window was already in the requested state, and then no resize or
  // refocus is scheduled.
  const bool changed = wxDialog::Show(show);
  if (show && changed) {
    // The frame the manager adds is known only once the window maps.
    CallAfter([this] { KeepArtSize(); });
    FocusFirstControl();
    // GTK may hand the focus to its own first widget when the window maps.
    CallAfter([this] {
      wxWindow* focus = FindFocus();
      if (!focus || focus == this || focus == m_closeButton || focus == m_minimizeButton)
        FocusFirstControl();
    });
  }
  return changed;
}

void CDiyDialog::FocusFirstControl() {
  for (wxWindow* child : GetChildren()) {
    // Takes the first child in creation order that is shown, enabled and focusable from the
    // keyboard.
    if (child->IsShown() && child->IsEnabled() && child->CanAcceptFocusFromKeyboard()) {
      child->SetFocus();
      return;
    }
  }
}

bool CDiyDialog::OnInitDialog() {
  const int w = m_artSize.x;
  // Placed from the art width: with width 400, close sits at x 366 and minimize at x 340, y 6.
  m_closeButton = new CTransparentButton(this, kCloseButtonId, wxPoint(w - 34, 0), wxSize(32, 30));
  m_closeButton->m_normalImage = 326;
  m_closeButton->m_hoverImage = 327;
  m_minimizeButton =
      new CTransparentButton(this, kMinimizeButtonId, wxPoint(w - 60, 6), wxSize(26, 24));
  m_minimizeButton->m_normalImage = 328;
  m_minimizeButton->m_hoverImage = 329;
  // m_minimizeShown must be set before the first Show, because this runs only once.
  m_minimizeButton->Show(m_minimizeShown != 0);
  // The language files have no words for the caption buttons; screen readers get these.
  const int language = m_languages ? m_languages->GetLanguage() : kLangEnglish;
  m_closeButton->SetAccessibleName(wxString::FromUTF8(
      language == kLangChineseSimplified ? "\xE5\x85\xB3\xE9\x97\xAD"
      : language == kLangChineseTraditional ? "\xE9\x97\x9C\xE9\x96\x89" : "Close"));
  m_minimizeButton->SetAccessibleName(wxString::FromUTF8(
      language == kLangEnglish ? "Minimize" : "\xE6\x9C\x80\xE5\xB0\x8F\xE5\x8C\x96"));
  ApplyShape();
  return true;
}

void CDiyDialog::OnMinimize() { Iconize(true); }

void CDiyDialog::OnBnClickedMinimize() { OnMinimize(); }

void CDiyDialog::OnBnClickedClose() {
  if (m_hideOnClose) {
    // The event is queued rather than processed, so its handler runs after this click handler
    // returns; the dialog itself stays open.
    wxCommandEvent* event = new wxCommandEvent(EVT_HIDE_MAIN_WINDOW, GetId());
    event->SetEventObject(this);
    QueueEvent(event);
    return;
  }
  Close();
}

void CDiyDialog::OnEnterKey() {
  // Control 1 is looked up among the descendants, and a button event is sent through the dialog's
  // handlers as if it had been clicked.
  wxWindow* first = FindWindow(1);
  if (first && first->IsShown() && first->IsEnabled()) {
    wxCommandEvent click(wxEVT_BUTTON, 1);
    click.SetEventObject(first);
    ProcessWindowEvent(click);
  }
}

void CDiyDialog::OnCharHook(wxKeyEvent& event) {
  // The skinned control keeps the key: skipping lets the event go on to it instead of the dialog's
  // Esc or Enter handling.
  if (auto* focused = dynamic_cast<CSkinControl*>(FindFocus());
      focused && focused->HandlesKeyItself(event.GetKeyCode())) {
    event.Skip();
    return;
  }
  switch (event.GetKeyCode()) {
    case WXK_ESCAPE:
      OnEscapeKey();
      return;
    case WXK_RETURN:
    case WXK_NUMPAD_ENTER: {
      // Enter on a focused skinned button presses that button; elsewhere the default one.
      auto* focused = dynamic_cast<CSkinControl*>(FindFocus());
      // When Activate returns false, Enter falls through to the dialog's default.
      if (focused && focused->GetParent() == this && focused->IsEnabled() && focused->Activate()) return;
      OnEnterKey();
      return;
    }
    default:
      event.Skip();
  }
}

wxFont CDiyDialog::CreateLanguageFont(const std::string& section, bool underline) const {
  return MakeLanguageFont(m_languages, section, underline);
}

wxBitmap CDiyDialog::Compose(double scale) {
  // Refreshed at each compose so that a language switch shows its logo at the next paint.
  m_logoImage = LogoForLanguage(m_languages ? m_languages->GetLanguage() : -1, m_logoImage);
  wxImage natural, background;
  if (!LoadImageResource(natural, m_backgroundImage, 1) ||
      !LoadImageResource(background, m_backgroundImage, scale))
    return wxNullBitmap;
  // For example, a natural width of 355 and a scaled width of 710 give a factor of 2.
  const double factor = static_cast<double>(background.GetWidth()) / natural.GetWidth();
  wxBitmap bmp(background, 32);
  wxMemoryDC dc(bmp);
  std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(dc));
  if (gc) {
    // Drawn in the dialog's logical coordinates whatever the pixels are.
    gc->Scale(factor, factor);
    for (const Decoration& d : DecorationsFor(m_dialogKind, m_decorationFlag != 0))
      DrawSkinPicture(*gc, factor, d.png, d.x, d.y);
    if (m_logoImage != 0 && m_logoShown) DrawSkinPicture(*gc, factor, m_logoImage, 8, 8);
    DrawOverBackground(*gc);
  }
  // The context is destroyed before the bitmap is deselected so that its drawing lands in the
  // bitmap.
  gc.reset();
  dc.SelectObject(wxNullBitmap);
  m_backdropScale = factor;
  return bmp;
}

wxBitmap CDiyDialog::BackdropPixels(const wxRect& rect, double scale) {
  // Rebuilt only when missing or when the scale crosses 2: going from 1 to 1.5 reuses the
  // backdrop, from 1.5 to 2 recomposes it.
  if (!m_backdrop.IsOk() || (scale >= 2) != (m_backdropScale >= 2)) m_backdrop = Compose(scale);
  if (!m_backdrop.IsOk()) return wxNullBitmap;
  const double f = m_backdropScale;
  auto toPixels = [f](const wxRect& r) {
    return wxRect(static_cast<int>(r.x * f), static_cast<int>(r.y * f), static_cast<int>(r.width * f),
                  static_cast<int>(r.height * f));
  };
  // Factor 2 turns (10, 20, 30, 40) into (20, 40, 60, 80).
  const wxRect wanted = toPixels(rect);
  const wxRect inside = wanted.Intersect(wxRect(m_backdrop.GetSize()));
  if (inside.IsEmpty()) return wxNullBitmap;
  if (inside == wanted) return m_backdrop.GetSubBitmap(wanted);
  // A child reaching past the picture gets the body colour beyond it.
  wxBitmap part(wanted.GetSize(), 32);
  wxMemoryDC dc(part);
  dc.SetBackground(wxBrush(wxColour(244, 246, 249)));
  dc.Clear();
  // Placed at its offset within the wanted rectangle: wanted x -4 and inside x 0 draw the picture
  // at x 4.
  dc.DrawBitmap(m_backdrop.GetSubBitmap(inside), inside.GetPosition() - wanted.GetPosition());
  dc.SelectObject(wxNullBitmap);
  return part;
}

void CDiyDialog::OnPaint(wxPaintEvent&) {
  wxPaintDC dc(this);
  BeforePaint();
  m_backdrop = Compose(SkinScale(this));  // pictures are composed anew at every paint
  if (m_backdrop.IsOk()) {
    std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::CreateFromUnknownDC(dc));
    const wxSize size = m_backdrop.GetSize();
    // The pixel size divided by the scale gives the logical size, so a 2x picture fills the same
    // client area.
    if (gc) gc->DrawBitmap(m_backdrop, 0, 0, size.x / m_backdropScale, size.y / m_backdropScale);
  }
  // Children draw their part of the new background too, once per paint of the dialog's own.
  if (m_childrenRefreshed) {
    m_childrenRefreshed = false;
    return;
  }
  m_childrenRefreshed = true;
  for (wxWindow* child : GetChildren())
    if (child->IsShown()) child->Refresh(false);
}

void CDiyDialog::ApplyShape() {
  const wxSize size = GetClientSize();
  if (size.x <= 0 || size.y <= 0) return;
  wxGraphicsPath path = wxGraphicsRenderer::GetDefaultRenderer()->CreatePath();
  // The radius is half the corner size, so the default 4 gives 2.
  path.AddRoundedRectangle(0, 0, size.x, size.y, m_cornerSize / 2.0);
  SetShape(path);
}

void CDiyDialog::OnSize(wxSizeEvent& event) {
  event.Skip();
  ApplyShape();
  Refresh(false);
  // Deferred so that the manager's own resize settles before the art size is asked for again.
  if (GetClientSize() != m_artSize) CallAfter([this] { KeepArtSize(); });
}

void CDiyDialog::OnLeftDown(wxMouseEvent& event) {
  // Clicks on children never reach here, so the caption buttons stay clickable.
  if (event.GetY() >= 0 && event.GetY() < m_captionBand) {
    m_dragging = true;
    m_dragOffset = event.GetPosition();
    CaptureMouse();
    return;
  }
  event.Skip();
}

void CDiyDialog::OnMotion(wxMouseEvent& event) {
  if (m_dragging && event.Dragging()) {
    // The press point's client offset is subtracted from its screen position, which keeps the
    // grabbed point under the pointer as the window moves.
    Move(ClientToScreen(event.GetPosition()) - m_dragOffset);
    return;
  }
  event.Skip();
}

void CDiyDialog::OnLeftUp(wxMouseEvent& event) {
  if (m_dragging) {
    m_dragging = false;
    if (HasCapture()) ReleaseMouse();
    return;
  }
  event.Skip();
}

// Losing capture ends the drag; there is nothing left to release.
void CDiyDialog::OnCaptureLost(wxMouseCaptureLostEvent&) { m_dragging = false; }
