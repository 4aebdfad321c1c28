/*
 * Draws a skinned label, a combo box painted from picture resources with its own popup list, and
 * builds native popup menus with icons for tray commands. The label and the combo box paint
 * through a SkinCanvas, which composes over the parent's backdrop and then copies the result to
 * the window. While the combo's list is open, a transient ComboPopup reads the owner's items,
 * font, colour and hover row, and reports pointer moves, clicks and keys back to it. The owner
 * keeps m_popup only while the list is open, and PopupGone clears it on any dismissal. ChooseRow
 * sends one wxEVT_COMBOBOX for each choice.
 */
#include "desktop/foundation/skin_controls.h"

#include <wx/dcbuffer.h>
#include <wx/dcmemory.h>
#include <wx/graphics.h>
#include <wx/app.h>
#include <wx/popupwin.h>

#include <algorithm>
#include <memory>

#include "desktop/foundation/skin_image.h"

CDiyStatic::CDiyStatic(wxWindow* parent, int id, const wxString& text, const wxPoint& pos,
                       const wxSize& size)
    : CSkinControl(parent, id, pos, size, SkinRole::Label) {
  wxControl::SetLabel(text);
  UpdateAccessible();
  Bind(wxEVT_PAINT, &CDiyStatic::OnPaint, this);
}

void CDiyStatic::SetLabel(const wxString& label) {
  wxControl::SetLabel(label);
  UpdateAccessible();
  Refresh(false);
}

// MeasureText gives the widest line's width and a height of one "Ag" line per newline-separated
// line, which is the same line pitch DrawTextInRect uses.
wxSize CDiyStatic::GetTextSize() const { return MeasureText(GetLabel(), m_textFont); }

void CDiyStatic::OnPaint(wxPaintEvent&) {
  wxPaintDC dc(this);
  SkinCanvas canvas(this);
  // Without a valid font only the backdrop is painted.
  if (m_textFont.IsOk()) {
    canvas.gc().SetFont(m_textFont, ArgbColour(m_textColour));
    const wxSize size = GetClientSize();
    DrawTextInRect(canvas.gc(), GetLabel(), wxRect2DDouble(0, 0, size.x, size.y), m_format);
  }
  canvas.PaintOn(dc);
}

namespace {

// The open list of a CColorCombobox.
class ComboPopup : public wxPopupTransientWindow {
 public:
  explicit ComboPopup(CColorCombobox* owner)
      : wxPopupTransientWindow(owner, wxBORDER_SIMPLE), m_owner(owner) {
    m_panel = new wxWindow(this, wxID_ANY);
    m_panel->SetBackgroundStyle(wxBG_STYLE_PAINT);
    // The list is as wide as the combo box and has one 21 px row per item, so 5 items give 105 px;
    // an empty list still gets one row of height.
    const wxSize size(owner->GetSize().x, std::max(1, owner->GetCount()) * CColorCombobox::kRowHeight);
    m_panel->SetSize(size);
    SetClientSize(size);
    m_panel->Bind(wxEVT_PAINT, &ComboPopup::OnPaint, this);
    // The open list holds the keyboard grab: its keys go to the combo box's list handling.
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& e) {
      // Keys ListKey does not use (it returns false) are skipped on to normal handling.
      if (!m_owner->ListKey(e.GetKeyCode())) e.Skip();
    });
    m_panel->Bind(wxEVT_MOTION, [this](wxMouseEvent& e) {
      m_owner->HoverRow(RowAt(e.GetY()));
      m_panel->Refresh(false);
    });
    m_panel->Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent& e) {
      const int row = RowAt(e.GetY());
      CColorCombobox* combo = m_owner;
      // Dismissing runs OnDismiss, which clears the owner's m_popup and destroys the popup, so the
      // owner is read into a local first and ChooseRow runs with the list already closed.
      DismissAndNotify();
      if (row != CColorCombobox::kNoHover) combo->ChooseRow(row);
    });
  }
  // The list lives only while it is open.
  // The keyboard stays with the combo box, which drives the open list.
  void Close() { DismissAndNotify(); }

  void ShowHover() { m_panel->Refresh(false); }
  // Runs on every dismissal, including a click outside the list, so the owner never keeps a
  // pointer to a list that has gone.
  void OnDismiss() override {
    m_owner->PopupGone();
    Destroy();
  }

 private:
  // Integer rows of kRowHeight: y = 45 gives row 2; a row at or past GetCount() gives kNoHover.
  int RowAt(int y) const {
    const int row = y / CColorCombobox::kRowHeight;
    return row >= 0 && row < m_owner->GetCount() ? row : CColorCombobox::kNoHover;
  }
  void OnPaint(wxPaintEvent&) {
    wxAutoBufferedPaintDC dc(m_panel);
    std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(dc));
    const int w = m_panel->GetClientSize().x;
    const int h = CColorCombobox::kRowHeight;
    for (int row = 0; row < m_owner->GetCount(); ++row) {
      gc->SetPen(*wxTRANSPARENT_PEN);
      // The row under the pointer or keyboard is filled with the hover colour, and every other row
      // is filled white.
      gc->SetBrush(wxBrush(ArgbColour(row == m_owner->HoverIndex() ? 0xFF21B4E5 : 0xFFFFFFFF)));
      gc->DrawRectangle(0, row * h, w, h);
      if (m_owner->TextFont().IsOk()) {
        gc->SetFont(m_owner->TextFont(), ArgbColour(m_owner->m_textColour));
        // Text sits 2 px in from the left, vertically centred and unwrapped.
        DrawTextInRect(*gc, m_owner->ItemTextAt(row), wxRect2DDouble(2, row * h, w - 2, h),
                       TextFormat{TextAlign::Near, TextAlign::Center, false});
      }
    }
  }
  CColorCombobox* m_owner;
  wxWindow* m_panel;
};

}  // namespace

CColorCombobox::CColorCombobox(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size)
    : CSkinControl(parent, id, pos, size, SkinRole::ComboBox) {
  Bind(wxEVT_PAINT, &CColorCombobox::OnPaint, this);
  Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent&) {
    SetFocus();
    // A click while the list is open does not open a second one.
    if (!m_popup) ShowDropDown();
  });
  // Closed, Up and Down choose the neighbouring row, as a GTK combo does; open, they move
  // through the list, Space or Enter takes the row and Escape closes it.
  Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent& e) {
    const int key = e.GetKeyCode();
    if (m_popup) {
      if (!ListKey(key)) e.Skip();
      return;
    }
    if ((key == WXK_UP || key == WXK_DOWN) && !e.AltDown() && GetCount() > 0) {
      // With no selection either arrow picks row 0; otherwise it moves one row. From row 0, Up
      // gives -1, which is rejected, so nothing changes and no event is sent.
      const int next = m_selection < 0 ? 0 : m_selection + (key == WXK_DOWN ? 1 : -1);
      if (next >= 0 && next < GetCount() && next != m_selection) ChooseRow(next);
      return;
    }
    if (key == WXK_DOWN && e.AltDown()) {
      // With the list closed, Activate opens it.
      Activate();
      return;
    }
    e.Skip();
  });
}

bool CColorCombobox::ListKey(int key) {
  auto* popup = static_cast<ComboPopup*>(m_popup);
  if (!popup) return false;
  if ((key == WXK_UP || key == WXK_DOWN) && GetCount() > 0) {
    // Movement starts from the highlighted row, or from the selection when nothing is highlighted.
    // For example, selection 3 with 4 rows and Down gives clamp(4, 0, 3) = 3.
    const int from = m_hover == kNoHover ? m_selection : m_hover;
    // With no selection and no highlight, the first arrow press highlights row 0.
    HoverRow(from < 0 ? 0 : std::clamp(from + (key == WXK_DOWN ? 1 : -1), 0, GetCount() - 1));
    popup->ShowHover();
    return true;
  }
  if (key == WXK_ESCAPE) {
    popup->Close();
    return true;
  }
  // Activate, with the list open, closes it and takes the highlighted row.
  if (key == WXK_SPACE || key == WXK_RETURN || key == WXK_NUMPAD_ENTER) return Activate();
  return false;
}

bool CColorCombobox::Activate() {
  if (!m_popup) {
    ShowDropDown();
    return true;
  }
  // The row is read before Close, because Close leads to PopupGone, which resets m_hover to
  // kNoHover.
  const int row = m_hover;
  static_cast<ComboPopup*>(m_popup)->Close();
  // Closing without a highlighted row chooses nothing.
  if (row != kNoHover) ChooseRow(row);
  return true;
}

bool CColorCombobox::HandlesKeyItself(int key) const {
  // Escape and Enter are claimed only while the list is open; when it is closed they go to the
  // usual handling.
  return m_popup && (key == WXK_ESCAPE || key == WXK_RETURN || key == WXK_NUMPAD_ENTER);
}

wxString CColorCombobox::CaptionForAccessibility() const {
  if (!GetLabel().empty()) return GetLabel();
  if (m_accessibleLabel.empty()) return SelectedText();
  // Example: with no label, accessible label "Language" and "English" selected, the result is
  // "Language: English".
  return SelectedText().empty() ? m_accessibleLabel : m_accessibleLabel + ": " + SelectedText();
}

void CColorCombobox::SetAccessibleLabel(const wxString& label) {
  m_accessibleLabel = label;
  UpdateAccessible();
}

CColorCombobox::~CColorCombobox() {
  // The open list keeps a pointer to this combo box, so it is destroyed together with it.
  if (m_popup) m_popup->Destroy();
}

int CColorCombobox::InsertItem(int index, const wxString& text) {
  // Rows are found by their list index, so they are appended in order.
  const int at = index < 0 || index > GetCount() ? GetCount() : index;
  m_items.push_back(std::make_unique<ColorComboItem>(ColorComboItem{text, at}));
  Refresh(false);
  return at;
}

void CColorCombobox::ResetContent() {
  m_items.clear();
  // The selection is cleared with the items so it never points past the list.
  m_selection = -1;
  Refresh(false);
}

void CColorCombobox::SetCurSel(int index) {
  // Out-of-range indexes clear the selection to -1 instead of being kept.
  m_selection = index >= 0 && index < GetCount() ? index : -1;
  UpdateAccessible();
  Refresh(false);
}

wxString CColorCombobox::ItemTextAt(int row) const {
  return row >= 0 && row < GetCount() ? m_items[static_cast<size_t>(row)]->text : wxString();
}

wxString CColorCombobox::SelectedText() const { return ItemTextAt(m_selection); }

void CColorCombobox::ShowDropDown() {
  auto* popup = new ComboPopup(this);
  m_popup = popup;
  // A new list opens with nothing highlighted until the pointer or an arrow key picks a row.
  m_hover = kNoHover;
  // The anchor is the control's top-left corner with the control's height, so wx places the list
  // just below it, or above it when there is no room.
  popup->Position(ClientToScreen(wxPoint(0, 0)), wxSize(0, GetSize().y));
  popup->Popup();
}

void CColorCombobox::InvalidateParentRect() {
  // The parent repaints the control's rectangle grown by 2 px on each side.
  if (GetParent()) GetParent()->RefreshRect(GetRect().Inflate(2), false);
}

void CColorCombobox::HoverRow(int row) { m_hover = row; }

void CColorCombobox::ChooseRow(int row) {
  SetCurSel(row);
  InvalidateParentRect();
  // The parent hears of the change once.
  wxCommandEvent event(wxEVT_COMBOBOX, GetId());
  event.SetEventObject(this);
  event.SetInt(row);
  event.SetString(ItemTextAt(row));
  // A command event travels up to the parent when this window does not handle it.
  ProcessWindowEvent(event);
}

void CColorCombobox::OnPaint(wxPaintEvent&) {
  wxPaintDC dc(this);
  SkinCanvas canvas(this);
  wxGraphicsContext& gc = canvas.gc();
  wxImage face, arrow;
  // When the face picture cannot be loaded, only the backdrop is painted.
  if (LoadImageResource(face, 224)) {
    const bool hasArrow = LoadImageResource(arrow, 225);
    const int aw = hasArrow ? arrow.GetWidth() : 0;
    const wxSize size = GetClientSize();
    // The face is as wide as the control; its height is the picture's.
    const wxRect faceRect(0, 1, std::max(size.x, 8), face.GetHeight());
    DrawSkinPictureSized(gc, canvas.Scale(), 224, faceRect, 4);
    if (hasArrow) {
      // The arrow sits 6 px from the right edge and is centred on the face, plus 2 px: a 24 px
      // face with an 8 px arrow puts it at y = 1 + 8 + 1 = 10.
      DrawSkinPicture(gc, canvas.Scale(), 225, faceRect.width - aw - 6,
                      1 + ((face.GetHeight() - arrow.GetHeight()) >> 1) + 1);
    }
    if (m_textFont.IsOk()) {
      gc.SetFont(m_textFont, ArgbColour(m_textColour));
      // The text starts at x = 4 and stops short of the arrow plus a 14 px margin.
      DrawTextInRect(gc, SelectedText(), wxRect2DDouble(4, 1, faceRect.width - aw - 14, face.GetHeight()),
                     TextFormat{TextAlign::Near, TextAlign::Center, false});
    }
    DrawFocusRing(gc, faceRect);
  }
  canvas.PaintOn(dc);
}

// Only the listed commands have icons, and one of them switches icon with phoneOnline.
int MenuIconFor(unsigned command, bool phoneOnline) {
  switch (command) {
    case 32810: return 287;
    case 32827: return 322;
    case 32784: return 286;
    case 32816: return phoneOnline ? 285 : 280;
    case 32818: return 284;
    case 32806: return 283;
    case 32788: return 282;
    case 32787: return 281;
    default: return 0;
  }
}

wxString CDiyMenu::ItemText(unsigned command) const {
  const auto it = m_texts.find(command);
  return it == m_texts.end() ? wxString() : it->second;
}

namespace {
constexpr unsigned kMenuIdShift = 0x7000;
}  // namespace

int CDiyMenu::MenuIdOf(unsigned command) {
  // Example: command 0x8010 becomes id 0x1010; commands below 0x7FFF keep their value.
  return static_cast<int>(command >= 0x7FFF ? command - kMenuIdShift : command);
}

unsigned CDiyMenu::CommandOf(int menuId) {
  const unsigned id = static_cast<unsigned>(menuId);
  // Ids in [0x0FFF, 0x7FFF) are shifted back: 0x1010 becomes 0x8010. Lower ids pass through
  // unchanged.
  return id >= 0x7FFF - kMenuIdShift && id < 0x7FFF ? id + kMenuIdShift : id;
}

std::unique_ptr<wxMenu> CDiyMenu::BuildMenu(const std::vector<Entry>& entries) const {
  auto menu = std::make_unique<wxMenu>();
  for (const Entry& e : entries) {
    // Command 0 becomes a separator.
    if (e.command == 0) {
      menu->AppendSeparator();
      continue;
    }
    const wxString text = ItemText(e.command);
    auto* item = new wxMenuItem(menu.get(), MenuIdOf(e.command), text.empty() ? wxString(" ") : text);
    wxImage icon;
    const int id = MenuIconFor(e.command, m_phoneOnline != 0);
    // Menus show on the screen of the program's windows; a HiDPI one gets the 2x drawing.
    const double scale = wxTheApp && wxTheApp->GetTopWindow() ? SkinScale(wxTheApp->GetTopWindow()) : 1;
    // An item gets an icon only when it has one and its resource loads.
    if (id != 0 && LoadImageResource(icon, id)) item->SetBitmap(SkinBitmap(id, scale));
    menu->Append(item);
    // Enabled state is set once the item is in the menu.
    item->Enable(e.enabled);
  }
  return menu;
}
