/*
 * Builds and drives the hotspot dialog. OnInitDialog creates a title, the network and passphrase
 * line, Start and Stop buttons at the same spot, and a status text with a picture beside it. Every
 * state change goes through Run: it shows "please wait", disables both buttons and posts one job
 * to m_tasks. The job does the optional start or stop, queries the layer again and maps the answer
 * to an ApView through ApViewFor; the reply runs ShowView on the main thread. LayoutStatus places
 * picture and text whenever the status text changes, and each showing of the window queries again.
 */
#include "desktop/app/hotspot/ap_dlg.h"

#include <wx/dcclient.h>

#include "desktop/foundation/skin_buttons.h"
#include "desktop/foundation/skin_controls.h"
#include "desktop/foundation/skin_image.h"
#include "desktop/foundation/accessibility.h"

namespace {

// A picture window that paints the image whose id m_png points at. Because it points at the
// dialog's m_view.picture, each repaint shows the latest view's picture without the dialog having
// to tell it.
class CStatusPicture : public wxWindow {
 public:
  CStatusPicture(CApDlg* parent, const int* png)
      : wxWindow(parent, CApDlg::kPictureId, wxPoint(24, 140), wxSize(24, 24)), m_png(png) {
    SetCanFocus(false);
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    // The pictures keep their own size.
    wxImage own;
    // The window takes the Ok picture's size for every picture it will show; if that image fails
    // to load, the 24 x 24 given above stays.
    if (LoadImageResource(own, kApPictureOk)) SetSize(own.GetWidth(), own.GetHeight());
    // Painting is left to the dialog, so the backdrop under the picture matches the dialog's own
    // background.
    Bind(wxEVT_PAINT, [this, parent](wxPaintEvent&) {
      wxPaintDC dc(this);
      parent->DrawStatusPicture(dc, this, *m_png);
    });
  }

 protected:
  // A picture, not a control: the keyboard passes it by.
  bool AcceptsFocus() const override { return false; }
  bool AcceptsFocusFromKeyboard() const override { return false; }

 private:
  // Points into the owning dialog's m_view, which lives as long as this child window does.
  const int* m_png;
};

}  // namespace

// A null layer falls back to the process-wide system layer. A layer that is passed in must outlive
// the dialog, because the workers use it through a pointer.
CApDlg::CApDlg(wxWindow* parent, IHotspotLayer* layer)
    : CDiyDialog(parent, 293, 295, "Quarlo"), m_layer(layer ? layer : &SystemHotspotLayer()) {
  m_dialogKind = 293;
  m_minimizeShown = 0;
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnBnClickedStart(); }, kStartId);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnBnClickedStop(); }, kStopId);
  // Closing only hides the window, so the dialog, its passphrase and its tasks stay for the next
  // showing.
  Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { Hide(); });
  Bind(wxEVT_SHOW, &CApDlg::OnShowWindow, this);
}

// The backdrop goes first so the picture's transparent parts show the dialog's background; the
// final true draws the bitmap with its mask. If the image fails to load, only the backdrop shows.
void CApDlg::DrawStatusPicture(wxDC& dc, wxWindow* item, int png) {
  // Over the dialog's own background, the status picture at its natural size.
  dc.DrawBitmap(ParentBackdrop(item), 0, 0);
  wxImage image;
  if (LoadImageResource(image, png)) dc.DrawBitmap(wxBitmap(image), 0, 0, true);
}

void CApDlg::OnShowWindow(wxShowEvent& event) {
  // m_status is still null before OnInitDialog has run, so an early show event queries nothing;
  // OnInitDialog queries by itself.
  if (event.IsShown() && m_status) UpdateApState();
  event.Skip();
}

CApDlg::~CApDlg() {
  // A start or stop that runs is NetworkManager's business now; wait for it to end.
  m_tasks.Stop();
}

bool CApDlg::OnInitDialog() {
  CDiyDialog::OnInitDialog();
  const wxFont buttonFont = CreateLanguageFont("FONT_AP_BUTTON");
  const wxFont statusFont = CreateLanguageFont("FONT_AP_STARIC");
  const wxFont titleFont = CreateLanguageFont("FONT_AP_TITLE");
  const int w = ArtSize().x;
  m_title = new CDiyStatic(this, kTitleId, wxEmptyString, wxPoint(16, 48), wxSize(w - 32, 26));
  if (titleFont.IsOk()) m_title->SetTextFont(titleFont);
  m_title->m_textColour = 0xFF323232;
  m_title->SetStringFormat(TextFormat{TextAlign::Center, TextAlign::Center, false});
  m_key = new CDiyStatic(this, kKeyId, wxEmptyString, wxPoint(16, 76), wxSize(w - 32, 36));
  if (statusFont.IsOk()) m_key->SetTextFont(statusFont);
  m_key->m_textColour = 0xFF323232;
  m_key->SetStringFormat(TextFormat{TextAlign::Center, TextAlign::Center, true});
  auto makeButton = [&](int id) {
    // Start and Stop share this position; ShowView shows one of them and hides the other.
    auto* b = new CColorButton(this, id, wxPoint((w - 88) / 2, 112), wxSize(88, 28));
    b->m_textColour = 0xFF434343;
    if (buttonFont.IsOk()) b->SetTextFont(buttonFont);
    b->m_normalImage = b->m_hoverImage = b->m_disabledImage = 332;
    b->m_pressedImage = 333;
    return b;
  };
  m_start = makeButton(kStartId);
  m_stop = makeButton(kStopId);
  m_stop->Hide();
  m_status = new CDiyStatic(this, kStatusId, wxEmptyString, wxPoint(52, 150), wxSize(w - 60, 24));
  if (statusFont.IsOk()) m_status->SetTextFont(statusFont);
  m_status->m_textColour = 0xFF000000;
  m_status->SetStringFormat(TextFormat{TextAlign::Near, TextAlign::Near, true});
  m_picture = new CStatusPicture(this, &m_view.picture);
  // Read once per dialog (made and stored on first use); the key line shows it when the language
  // texts are applied.
  m_passphrase = HotspotPassphrase();
  // Start stays off until the reply to the query queued below enables it.
  m_start->Enable(false);
  UpdateApState();
  return true;
}

void CApDlg::ApplyLanguageTexts() {
  ILanguages* l = Languages();
  m_start->SetText(LangText(l, "UI", "AP_BUTTON_START"));
  m_stop->SetText(LangText(l, "UI", "AP_BUTTON_STOP"));
  m_title->SetLabel(LangText(l, "UI", "AP_STATIC_TITLE"));
  m_key->SetLabel(LangText(l, "UI", "AP_STATIC_NETWORK") + " " + kHotspotSsid + "\n" +
                  LangText(l, "UI", "AP_STATIC_PASSPHRASE") + " " + wxString::FromUTF8(m_passphrase));
  // While a job runs, a language change keeps the "please wait" text; otherwise the key of the
  // last view is shown.
  m_status->SetLabel(LangText(l, "UI", m_working ? "AP_WORKING" : m_view.statusKey));
  SetTitle(LangText(l, "UI", "DIALOG_TITLE"));
  NameWindowBySubject(this, LangText(l, "UI", "TRAYMENU_AP"), GetTitle());
  LayoutStatus();
  Refresh();
}

wxString CApDlg::StatusText() const { return m_status ? m_status->GetLabel() : wxString(); }
wxString CApDlg::KeyText() const { return m_key ? m_key->GetLabel() : wxString(); }

// The reply of every Run job, on the main thread. It ends the working state and always re-enables
// Stop, while Start follows view.startEnabled.
void CApDlg::ShowView(const ApView& view) {
  m_view = view;
  m_working = false;
  m_stop->Show(view.stopShown);
  m_stop->Enable(true);
  m_start->Show(!view.stopShown);
  m_start->Enable(view.startEnabled);
  m_status->SetLabel(LangText(Languages(), "UI", view.statusKey));
  LayoutStatus();
  Refresh();
}

void CApDlg::Run(ApMoment moment, std::function<void()> action) {
  // One job at a time: a click while a job runs is dropped, not queued.
  if (m_working) return;
  m_working = true;
  m_start->Enable(false);
  m_stop->Enable(false);
  m_status->SetLabel(LangText(Languages(), "UI", "AP_WORKING"));
  LayoutStatus();
  Refresh();
  IHotspotLayer* layer = m_layer;
  // The job captures the layer and the action, not this, so the worker touches no member of the
  // dialog; only the reply does.
  m_tasks.Run<ApView>(
      [layer, moment, action](const std::atomic<bool>&) {
        if (action) action();
        // A fresh query after the action decides the view, so the dialog shows what NetworkManager
        // reports, not what the start or stop call returned.
        return ApViewFor(QueryWlanAdapters(*layer), moment);
      },
      [this](ApView view) { ShowView(view); });
}

void CApDlg::UpdateApState() { Run(ApMoment::Opened, nullptr); }

void CApDlg::OnBnClickedStart() {
  IHotspotLayer* layer = m_layer;
  const std::string pass = m_passphrase;
  Run(ApMoment::AfterStart, [layer, pass] {
    std::string uuid, error;
    // Only a start that reports Ok records its uuid, which is the profile StopStartedHotspot stops
    // later.
    if (layer->Start(kHotspotSsid, pass, uuid, error) == HotspotStatus::Ok) SetStartedHotspot(uuid);
  });
}

void CApDlg::OnBnClickedStop() {
  IHotspotLayer* layer = m_layer;
  Run(ApMoment::AfterStop, [layer] {
    // Ours when we started it; else the profile of ours that NetworkManager has up (the
    // user asked to stop what the dialog shows).
    std::string uuid = StartedHotspot();
    if (uuid.empty()) uuid = QueryWlanAdapters(*layer).activeUuid;
    std::string error;
    // The record is cleared only when the profile stopped is the recorded one; an empty uuid stops
    // nothing.
    if (!uuid.empty() && layer->Stop(uuid, error) == HotspotStatus::Ok && uuid == StartedHotspot())
      SetStartedHotspot("");
  });
}

// Text wider than A = W - 54 wraps upward from the bottom line. Example with W = 300 (A = 246): w
// = 500 gives lines = 745 / 246 = 3, and picture and text move up by 2h. w = 100 gives x0 = 73, so
// the picture sits at x = 88 with the text right after it, both centred. (ph - h) / 2 centres the
// first text line on the picture.
void CApDlg::LayoutStatus() {
  if (!m_status || !m_picture) return;
  const int W = ArtSize().x, H = ArtSize().y;
  const wxSize text = m_status->GetTextSize();
  // An empty label measures 0 high; the minimum of 1 still leaves a box one line tall.
  const int w = text.x, h = std::max(1, text.y);
  const int A = W - 54;
  // The picture's own size (24 x 24 in the classic skin) decides where the text starts.
  const int pw = m_picture->GetSize().x, ph = m_picture->GetSize().y;
  if (w > A) {
    const int lines = (w + A - 1) / A;
    m_picture->Move(15, H - 45 - (lines - 1) * h);
    m_status->SetSize(19 + pw, (ph - h) / 2 + H - 45 - (lines - 1) * h, A, lines * h + 1);
  } else {
    const int x0 = (W - w - 54) / 2;
    m_picture->Move(x0 + 15, H - 44);
    m_status->SetSize(x0 + 15 + pw, (ph - h) / 2 + H - 44, w + 4, h + 4);
  }
  m_picture->Show();
  m_status->Show();
  m_picture->Refresh();
}
