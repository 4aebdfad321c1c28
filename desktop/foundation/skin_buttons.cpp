/*
 * Self-painting skinned buttons. Each control draws in OnPaint on a fresh SkinCanvas and picks its
 * pictures from the enabled, pressed, pointer and focus state at that moment. A release inside the
 * control, or Space or Enter routed through Activate, becomes a wx command event that SendCommand
 * raises on the control itself. CSkinControl repaints on hover and focus changes and gives the GTK
 * widget's ATK object a role, a name and, for check boxes, radios and page tabs, extra states. To
 * carry those states, the ATK class's ref_state_set is swapped once for StatesWithCheck, which
 * forwards to the stored original. Any change to a caption, check, style or tab selection must
 * reach UpdateAccessible, or screen readers keep the old values.
 */
#include "desktop/foundation/skin_buttons.h"

#include <wx/dcbuffer.h>
#include <wx/dcmemory.h>
#include <wx/graphics.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <map>
#include <memory>

#include "desktop/foundation/skin_draw.h"
#include "desktop/foundation/skin_image.h"

namespace {

// Colours are 0xAARRGGBB values for ArgbColour; the leading FF makes them opaque.
constexpr uint32_t kDisabledText = 0xFF7F7F7F;
constexpr uint32_t kFocusRing = 0xFF2A78D0;

// The event carries the control's own id and is processed on the control, so handlers bound there
// see it first and, being a command event, it then propagates to the parents. intValue carries the
// new check state.
void SendCommand(wxWindow* source, wxEventType type, int intValue = 0) {
  wxCommandEvent event(type, source->GetId());
  event.SetEventObject(source);
  event.SetInt(intValue);
  source->ProcessWindowEvent(event);
}

// Label, and anything not listed, falls back to ATK_ROLE_LABEL.
AtkRole AtkRoleOf(SkinRole role) {
  switch (role) {
    case SkinRole::PushButton: return ATK_ROLE_PUSH_BUTTON;
    case SkinRole::CheckBox: return ATK_ROLE_CHECK_BOX;
    case SkinRole::RadioButton: return ATK_ROLE_RADIO_BUTTON;
    case SkinRole::Link: return ATK_ROLE_LINK;
    case SkinRole::ComboBox: return ATK_ROLE_COMBO_BOX;
    case SkinRole::PageTab: return ATK_ROLE_PAGE_TAB;
    case SkinRole::Label: break;
  }
  return ATK_ROLE_LABEL;
}

// GTK computes an accessible's states in its class; the widgets of wx windows share one class
// with no notion of "checked" or "selected". The class's state function is wrapped once: objects
// marked by a skinned check box or radio get CHECKABLE, and CHECKED when ticked; a page tab gets
// SELECTABLE, and SELECTED while its page shows; all others are untouched.
enum StateMark { kCheckable = 1, kChecked = 2, kSelectable = 4, kSelected = 8 };
// The qdata key under which each ATK object keeps its StateMark bits; it is created on first use
// and then reused.
GQuark CheckMark() {
  static const GQuark quark = g_quark_from_static_string("quarlo-skin-check");
  return quark;
}

using StateSetFn = AtkStateSet* (*)(AtkObject*);
// Maps each wrapped class's GType to the ref_state_set it had before wrapping.
std::map<GType, StateSetFn>& WrappedClasses() {
  static std::map<GType, StateSetFn> classes;
  return classes;
}

// Walks from the object's type up through its parents until it reaches a wrapped class. A subclass
// whose class struct copied the wrapper still finds the right original this way. With no match,
// the set starts empty. The mark bits are then added; for example, mark 3 (kCheckable|kChecked)
// adds CHECKABLE and CHECKED.
AtkStateSet* StatesWithCheck(AtkObject* object) {
  StateSetFn original = nullptr;
  for (GType t = G_OBJECT_TYPE(object); t != 0 && !original; t = g_type_parent(t)) {
    const auto it = WrappedClasses().find(t);
    if (it != WrappedClasses().end()) original = it->second;
  }
  AtkStateSet* states = original ? original(object) : atk_state_set_new();
  const int mark = GPOINTER_TO_INT(g_object_get_qdata(G_OBJECT(object), CheckMark()));
  if (mark & kCheckable) atk_state_set_add_state(states, ATK_STATE_CHECKABLE);
  if (mark & kChecked) atk_state_set_add_state(states, ATK_STATE_CHECKED);
  if (mark & kSelectable) atk_state_set_add_state(states, ATK_STATE_SELECTABLE);
  if (mark & kSelected) atk_state_set_add_state(states, ATK_STATE_SELECTED);
  return states;
}

void MarkStates(AtkObject* atk, int mark) {
  AtkObjectClass* klass = ATK_OBJECT_GET_CLASS(atk);
  // The pointer check wraps each class only once, so the wrapper is never stored as its own
  // original, which would recurse without end.
  if (klass->ref_state_set != &StatesWithCheck) {
    WrappedClasses()[G_OBJECT_CLASS_TYPE(klass)] = klass->ref_state_set;
    klass->ref_state_set = &StatesWithCheck;
  }
  const int before = GPOINTER_TO_INT(g_object_get_qdata(G_OBJECT(atk), CheckMark()));
  g_object_set_qdata(G_OBJECT(atk), CheckMark(), GINT_TO_POINTER(mark));
  // Notifications go out only for bits that changed: going from mark 1 to mark 3 sends one
  // CHECKED=true notification, and setting 3 again sends none.
  if ((before & kChecked) != (mark & kChecked))
    atk_object_notify_state_change(atk, ATK_STATE_CHECKED, (mark & kChecked) != 0);
  if ((before & kSelected) != (mark & kSelected))
    atk_object_notify_state_change(atk, ATK_STATE_SELECTED, (mark & kSelected) != 0);
}

}  // namespace

CSkinControl::CSkinControl(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size,
                           SkinRole role)
    : wxControl(parent, id, pos, size, wxBORDER_NONE), m_role(role) {
  // wx does no background erase, so the paint handler's canvas supplies everything shown.
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  // The look under the pointer is chosen at paint time; entering and leaving repaint.
  Bind(wxEVT_ENTER_WINDOW, [this](wxMouseEvent& e) { Refresh(false); e.Skip(); });
  Bind(wxEVT_LEAVE_WINDOW, [this](wxMouseEvent& e) { Refresh(false); e.Skip(); });
  // The focus ring comes and goes.
  Bind(wxEVT_SET_FOCUS, [this](wxFocusEvent& e) { Refresh(false); e.Skip(); });
  Bind(wxEVT_KILL_FOCUS, [this](wxFocusEvent& e) { Refresh(false); e.Skip(); });
  // Space acts on the focused control; Enter is seen by the dialog first (its default button)
  // and handed to the focused control there.
  Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent& e) {
    // Modified keys, disabled controls and an Activate that returns false all skip, so the key
    // reaches the dialog as usual.
    if ((e.GetKeyCode() == WXK_SPACE || e.GetKeyCode() == WXK_RETURN ||
         e.GetKeyCode() == WXK_NUMPAD_ENTER) && !e.HasAnyModifiers() && IsEnabled() && Activate())
      return;
    e.Skip();
  });
  // AcceptsFocus already refuses labels; this also keeps them out of the native focus chain.
  if (role == SkinRole::Label) SetCanFocus(false);
  // A virtual call from this constructor reaches CSkinControl's Role and caption, not the
  // subclass's. Subclasses therefore call UpdateAccessible again from their setters or from paint.
  UpdateAccessible();
}

bool CSkinControl::PointerInside() const {
  // Both rectangles use screen coordinates, so this holds at paint time without any pointer event.
  return GetScreenRect().Contains(wxGetMousePosition());
}

void CSkinControl::SetAccessibleName(const wxString& name) {
  m_accessibleName = name;
  UpdateAccessible();
}

wxString CSkinControl::AccessibleName() const {
  // An explicit name wins; an empty one falls back to the caption.
  return m_accessibleName.empty() ? CaptionForAccessibility() : m_accessibleName;
}

void CSkinControl::UpdateAccessible() {
  GtkWidget* widget = GetHandle();
  // Without a native widget or ATK object there is nothing to update yet.
  if (!widget) return;
  AtkObject* atk = gtk_widget_get_accessible(widget);
  if (!atk) return;
  atk_object_set_role(atk, AtkRoleOf(Role()));
  atk_object_set_name(atk, AccessibleName().utf8_str());
  const bool checkable = Role() == SkinRole::CheckBox || Role() == SkinRole::RadioButton;
  const bool tab = Role() == SkinRole::PageTab;
  int mark = 0;
  // A page tab's mark replaces a checkable one; the roles are exclusive in the subclasses shown.
  if (checkable) mark = kCheckable | (IsChecked() ? kChecked : 0);
  if (tab) mark = kSelectable | (IsSelectedTab() ? kSelected : 0);
  // Plain buttons never wrap the class. A control that had a mark but now needs none is reset to
  // 0, which clears its states and sends the matching notifications.
  if (mark || g_object_get_qdata(G_OBJECT(atk), CheckMark())) MarkStates(atk, mark);
}

void CSkinControl::DrawFocusRing(wxGraphicsContext& gc, const wxRect& rect) const {
  // Below 4 px the 1 px inset would leave no room for a ring.
  if (!HasFocus() || rect.width < 4 || rect.height < 4) return;
  gc.SetBrush(*wxTRANSPARENT_BRUSH);
  gc.SetPen(gc.CreatePen(wxGraphicsPenInfo(ArgbColour(kFocusRing)).Width(1.5)));
  gc.DrawRoundedRectangle(rect.x + 1, rect.y + 1, rect.width - 2, rect.height - 2, 3);
}

int ChooseButtonImage(bool enabled, bool pressed, bool pointerInside, int normal, int hover,
                      int pressedImage, int disabled) {
  // When the button is held but the pointer has left it, the hover picture shows. For example,
  // enabled, pressed and outside gives hover; released and outside gives normal.
  if (!enabled) return disabled;
  if (pressed) return pointerInside ? pressedImage : hover;
  return pointerInside ? hover : normal;
}

CColorButton::CColorButton(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size)
    : CSkinControl(parent, id, pos, size, SkinRole::PushButton) {
  Bind(wxEVT_PAINT, &CColorButton::OnPaint, this);
  Bind(wxEVT_LEFT_DOWN, &CColorButton::OnLeftDown, this);
  // A fast second click arrives as a double click, so it is treated as another press.
  Bind(wxEVT_LEFT_DCLICK, &CColorButton::OnLeftDown, this);
  Bind(wxEVT_LEFT_UP, &CColorButton::OnLeftUp, this);
  Bind(wxEVT_MOTION, [this](wxMouseEvent& e) {
    // While the button is held, motion repaints so the picture follows the pointer in and out.
    if (m_pressed) Refresh(false);
    e.Skip();
  });
  Bind(wxEVT_MOUSE_CAPTURE_LOST, [this](wxMouseCaptureLostEvent&) {
    // Losing capture drops the press, so a later release cannot click.
    m_pressed = 0;
    Refresh(false);
  });
}

SkinRole CColorButton::Role() const {
  // m_style is public and may change after construction; OnPaint notices that and re-announces.
  switch (m_style) {
    case kRadio: return SkinRole::RadioButton;
    case kCheck: return SkinRole::CheckBox;
    default: return SkinRole::PushButton;
  }
}

void CColorButton::SetText(const wxString& caption) {
  // The blank is only drawn; the accessible caption strips it again.
  m_caption = (m_style == kCheck && !caption.empty()) ? " " + caption : caption;
  // Records the style that has been announced, so OnPaint does not repeat the update.
  m_announcedStyle = m_style;
  UpdateAccessible();
  FitCaption();
  Refresh(false);
}

void CColorButton::SetTextFont(const wxFont& font) {
  CSkinControl::SetTextFont(font);
  FitCaption();
}

// Only ever widens, never shrinks. A push button grows about its centre: at x=100, width 73, with
// text 70 wide, wanted is 82, so x becomes 100-(9+1)/2=95. Check boxes and radios need a 16 px
// mark column plus the text plus 2, and grow to the right.
void CColorButton::FitCaption() {
  if (!m_textFont.IsOk() || m_caption.empty()) return;
  const int text = MeasureText(m_caption, m_textFont).x;
  const wxRect r = GetRect();
  if (m_style == kPush) {
    const int wanted = text + 12;  // room for the rounded ends
    if (wanted <= r.width) return;
    SetSize(r.x - (wanted - r.width + 1) / 2, r.y, wanted, r.height);
  } else {
    const int wanted = 16 + text + 2;
    if (wanted <= r.width) return;
    SetSize(r.x, r.y, wanted, r.height);
  }
}

void CColorButton::SetCheck(bool checked) {
  m_checked = checked;
  UpdateAccessible();
  Refresh(false);
}

bool CColorButton::Activate() {
  // Always returns true, so Space and Enter on these buttons never propagate.
  Clicked();
  return true;
}

void CColorButton::OnLeftDown(wxMouseEvent&) {
  if (!IsEnabled()) return;
  m_pressed = 1;
  // Capture makes sure the release arrives here even when it happens outside the button.
  if (!HasCapture()) CaptureMouse();
  Refresh(false);
}

void CColorButton::OnLeftUp(wxMouseEvent& event) {
  const bool wasPressed = m_pressed != 0;
  m_pressed = 0;
  if (HasCapture()) ReleaseMouse();
  Refresh(false);
  // A click needs both a press that began here and a release inside the client area.
  if (wasPressed && wxRect(GetClientSize()).Contains(event.GetPosition())) Clicked();
}

void CColorButton::Clicked() {
  switch (m_style) {
    case kCheck:
      SetCheck(!m_checked);
      SendCommand(this, wxEVT_CHECKBOX, m_checked ? 1 : 0);
      break;
    case kRadio:
      // One radio of a parent is selected at a time.
      for (wxWindow* sibling : GetParent()->GetChildren()) {
        auto* radio = dynamic_cast<CColorButton*>(sibling);
        if (radio && radio != this && radio->m_style == kRadio) radio->SetCheck(false);
      }
      SetCheck(true);
      SendCommand(this, wxEVT_RADIOBUTTON, 1);
      break;
    default:
      SendCommand(this, wxEVT_BUTTON);
  }
}

void CColorButton::OnPaint(wxPaintEvent&) {
  wxPaintDC dc(this);
  // Catches a style change made through the public m_style after the last announcement.
  if (m_announcedStyle != m_style) {
    m_announcedStyle = m_style;
    UpdateAccessible();
  }
  const wxSize size = GetClientSize();
  SkinCanvas canvas(this, m_style == kCheck);
  wxGraphicsContext& gc = canvas.gc();
  const double scale = canvas.Scale();
  if (m_style == kPush) {
    const int id = ChooseButtonImage(IsEnabled(), m_pressed != 0, PointerInside(), m_normalImage,
                                     m_hoverImage, m_pressedImage, m_disabledImage);
    // Without its picture the button draws nothing, its caption included. The picture goes
    // over the dialog's background so its transparent corners blend, stretched when the
    // caption widened the button.
    if (DrawSkinPictureSized(gc, scale, id, wxRect(size), 6)) {
      if (m_textFont.IsOk()) {
        gc.SetFont(m_textFont, ArgbColour(IsEnabled() ? m_textColour : kDisabledText));
        DrawTextInRect(gc, m_caption, wxRect2DDouble(0, 0, size.x, size.y),
                       TextFormat{TextAlign::Center, TextAlign::Center, false});
      }
      DrawFocusRing(gc, wxRect(size));
    }
  } else if (m_style == kRadio || m_style == kCheck) {
    // Radios and check boxes draw the mark in the 16 px column at the left; the caption starts at
    // x=16.
    if (m_style == kRadio) {
      wxImage mark;
      const int id = m_checked ? 222 : 223;
      // The mark is centred vertically, one pixel lower; it is drawn only if its picture loads.
      if (LoadImageResource(mark, id)) DrawSkinPicture(gc, scale, id, 0, ((size.y - mark.GetHeight()) >> 1) + 1);
    } else {
      // The box sits on one flat colour: the background's colour near the right end.
      const wxColour flat = canvas.BackdropColour(std::max(0, size.x - 10), size.y / 2);
      gc.SetBrush(wxBrush(flat));
      gc.SetPen(*wxTRANSPARENT_PEN);
      gc.DrawRectangle(0, 0, size.x, size.y);
      DrawSkinPicture(gc, scale, 388, 1, (size.y - 15) / 2);
      if (m_checked) DrawSkinPicture(gc, scale, 389, 4, (size.y - 9) / 2);
    }
    if (m_textFont.IsOk()) {
      gc.SetFont(m_textFont, ArgbColour(m_textColour));
      DrawTextInRect(gc, m_caption, wxRect2DDouble(16, 0, size.x - 16, size.y),
                     TextFormat{TextAlign::Near, TextAlign::Center, false});
    }
    // The ring goes round the caption, as GTK's own check boxes do.
    if (HasFocus()) {
      const int text = m_textFont.IsOk() ? MeasureText(m_caption, m_textFont).x : 0;
      // The ring starts at x=14, just left of the caption at 16. It spans the text plus 6 but
      // never goes past the right edge.
      DrawFocusRing(gc, wxRect(14, 0, std::min(size.x - 14, text + 6), size.y));
    }
  } else {
    // An unknown style paints nothing; the canvas is never applied.
    return;
  }
  canvas.PaintOn(dc);
}

CTransparentButton::CTransparentButton(wxWindow* parent, int id, const wxPoint& pos,
                                       const wxSize& size)
    : CSkinControl(parent, id, pos, size, SkinRole::PushButton) {
  Bind(wxEVT_PAINT, &CTransparentButton::OnPaint, this);
  // A quick second click arrives as a double click; it is a click all the same.
  Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent&) { m_down = true; });
  Bind(wxEVT_LEFT_DCLICK, [this](wxMouseEvent&) { m_down = true; });
  Bind(wxEVT_LEFT_UP, [this](wxMouseEvent& e) {
    // There is no capture, so a press that ends outside, or a release without a press here, does
    // nothing.
    if (m_down && wxRect(GetClientSize()).Contains(e.GetPosition())) SendCommand(this, wxEVT_BUTTON);
    m_down = false;
  });
}

bool CTransparentButton::Activate() {
  SendCommand(this, wxEVT_BUTTON);
  return true;
}

void CTransparentButton::OnPaint(wxPaintEvent&) {
  wxPaintDC dc(this);
  SkinCanvas canvas(this);
  // Keyboard focus shows the hover picture, just as the pointer does.
  const int id = !IsEnabled() ? m_disabledImage
                 : PointerInside() || HasFocus() ? m_hoverImage : m_normalImage;
  wxImage image;
  const wxSize size = GetClientSize();
  if (LoadImageResource(image, id)) {
    // The picture is centred; a missing resource leaves only the backdrop and the ring.
    DrawSkinPicture(canvas.gc(), canvas.Scale(), id, (size.x - image.GetWidth()) / 2,
                    (size.y - image.GetHeight()) / 2);
  }
  DrawFocusRing(canvas.gc(), wxRect(size));
  canvas.PaintOn(dc);
}

CLinkButtonCtrl::CLinkButtonCtrl(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size)
    : CSkinControl(parent, id, pos, size, SkinRole::Link) {
  SetCursor(wxCursor(wxCURSOR_HAND));
  Bind(wxEVT_PAINT, &CLinkButtonCtrl::OnPaint, this);
  // A quick second click arrives as a double click; it is a click all the same.
  Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent&) { m_down = true; });
  Bind(wxEVT_LEFT_DCLICK, [this](wxMouseEvent&) { m_down = true; });
  Bind(wxEVT_LEFT_UP, [this](wxMouseEvent& e) {
    if (m_down && wxRect(GetClientSize()).Contains(e.GetPosition())) SendCommand(this, wxEVT_BUTTON);
    m_down = false;
  });
}

bool CLinkButtonCtrl::Activate() {
  SendCommand(this, wxEVT_BUTTON);
  return true;
}

wxSize CLinkButtonCtrl::MeasureTextSize(const wxString& text) const {
  return MeasureText(text, m_textFont);
}

void CLinkButtonCtrl::OnPaint(wxPaintEvent&) {
  wxPaintDC dc(this);
  // The label can change through SetLabel without any notification, so paint compares it with the
  // announced name.
  if (GetLabel() + m_linkText != AccessibleName()) UpdateAccessible();
  SkinCanvas canvas(this);  // fresh every paint: old texts never pile up
  wxGraphicsContext* gc = &canvas.gc();
  const wxString text = GetLabel();
  const wxSize s1 = MeasureTextSize(text);
  // s2 is the width of the whole line, plain text and link together.
  const wxSize s2 = m_linkText.empty() ? s1 : MeasureTextSize(text + m_linkText);
  // A link whose words are longer than the place it was given (another language, a bigger
  // font) widens to the right rather than losing its last letters.
  if (s2.x + 6 > GetClientSize().x) {
    const int wanted = s2.x + 6;
    // The resize is posted to run after painting. The lambda checks the width again, so several
    // queued calls grow the control only once.
    CallAfter([this, wanted] {
      if (GetClientSize().x < wanted) SetSize(wxSize(wanted, GetSize().y));
      Refresh(false);
    });
  }
  if (m_fill) {
    gc->SetBrush(wxBrush(ArgbColour(m_fillColour)));
    gc->SetPen(*wxTRANSPARENT_PEN);
    // The fill covers the text width plus 4, not the whole control.
    gc->DrawRectangle(0, 0, s2.x + 4, s2.y - 1);
  }
  if (m_border) {
    gc->SetBrush(*wxTRANSPARENT_BRUSH);
    gc->SetPen(wxPen(ArgbColour(m_borderColour), 1));
    gc->DrawRectangle(0, 0, s2.x + 4, s2.y - 1);
    // A light line along the top inner edge, drawn over the border.
    gc->SetPen(wxPen(ArgbColour(0xFFEBECEE), 1));
    gc->StrokeLine(1, 1, s2.x + 3, 1);
  }
  if (m_textFont.IsOk()) {
    gc->SetFont(m_textFont, ArgbColour(m_textColour));
    gc->DrawText(text, 2, 0);
    if (!m_linkText.empty()) {
      const uint32_t link = 0xFF1171D4;
      gc->SetFont(m_textFont, ArgbColour(link));
      // The link starts at s1.x, the plain text's full width, while the plain text itself starts
      // at 2.
      gc->DrawText(m_linkText, s1.x, 0);
      gc->SetPen(gc->CreatePen(wxGraphicsPenInfo(ArgbColour(link)).Width(1.5)));
      // The underline runs from s1.x+3 to s2.x, 2.5 px above the bottom of the text.
      gc->StrokeLine(s1.x + 3, s2.y - 2.5, s2.x, s2.y - 2.5);
    }
  }
  const wxSize size = GetClientSize();
  // The ring covers only the text plus 6, at most the control's width.
  DrawFocusRing(*gc, wxRect(0, 0, std::min(size.x, s2.x + 6), size.y));
  canvas.PaintOn(dc);
}

CSettingButton::CSettingButton(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size)
    : CSkinControl(parent, id, pos, size, SkinRole::PushButton) {
  Bind(wxEVT_PAINT, &CSettingButton::OnPaint, this);
  // A quick second click arrives as a double click; it is a click all the same.
  Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent&) { m_down = true; });
  Bind(wxEVT_LEFT_DCLICK, [this](wxMouseEvent&) { m_down = true; });
  Bind(wxEVT_LEFT_UP, [this](wxMouseEvent& e) {
    if (m_down && wxRect(GetClientSize()).Contains(e.GetPosition())) SendCommand(this, wxEVT_BUTTON);
    m_down = false;
  });
}

void CSettingButton::SetPageTab(bool selected) {
  // Once a button becomes a page tab it stays one; later calls only move the selection.
  m_pageTab = true;
  m_lightFace = selected;
  UpdateAccessible();
  Refresh();
}

bool CSettingButton::Activate() {
  SendCommand(this, wxEVT_BUTTON);
  return true;
}

uint32_t CSettingButton::CaptionColour(bool pointerInside) {
  // Static, so other code can match the caption colour.
  return pointerInside ? 0xFF000000 : 0xFF41799C;
}

void CSettingButton::OnPaint(wxPaintEvent&) {
  wxPaintDC dc(this);
  const wxSize size = GetClientSize();
  SkinCanvas canvas(this);
  wxGraphicsContext& gc = canvas.gc();
  if (m_lightFace) {
    gc.SetBrush(wxBrush(ArgbColour(0xFFEFF4FF)));
    gc.SetPen(*wxTRANSPARENT_PEN);
    gc.DrawRectangle(0, 0, size.x, size.y);
  } else {
    DrawSkinPicture(gc, canvas.Scale(), m_faceImage, 0, 0);
  }
  wxImage icon;
  const bool hasIcon = LoadImageResource(icon, m_iconImage);
  const int iw = hasIcon ? icon.GetWidth() : 0;
  // The caption width is capped to what fits beside the icon with 8 px to spare.
  const int tw = std::min(MeasureText(m_caption, m_textFont).x, size.x - iw - 8);
  // Icon and caption are centred as one group: with width 120, an icon 16 wide and text 60 wide,
  // x=(120-16-4-60)*0.5=20, so the icon is at 20 and the text at 40. x is clamped at 0.
  const int x = std::max(0, static_cast<int>((size.x - iw - 4 - tw) * 0.5));
  if (hasIcon) DrawSkinPicture(gc, canvas.Scale(), m_iconImage, x, (size.y - icon.GetHeight()) / 2);
  if (m_textFont.IsOk()) {
    gc.SetFont(m_textFont, ArgbColour(CaptionColour(PointerInside())));
    DrawTextInRect(gc, m_caption, wxRect2DDouble(x + iw + 4, 0, size.x - (x + iw + 4), size.y),
                   TextFormat{TextAlign::Near, TextAlign::Center, false});
  }
  DrawFocusRing(gc, wxRect(size));
  canvas.PaintOn(dc);
}
