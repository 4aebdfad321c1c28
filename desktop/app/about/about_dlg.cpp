/*
 * Builds and runs the about box. OnInitDialog lays out two owner-drawn CPicture windows, a link
 * button and two centred statics. ApplyLanguageTexts then fills their texts and the link's URL
 * from the current language; it dereferences those controls, so it has to run after OnInitDialog.
 * Each CPicture paints the parent's backdrop and then calls back into the dialog, which chooses
 * the language picture through AboutPictureFor. ShowAboutDlg runs the dialog modally, and the
 * close handler ends the modal loop, or only hides a dialog shown modeless.
 */
#include "desktop/app/about/about_dlg.h"

#include <wx/dcclient.h>

#include <functional>

#include "desktop/app/site/web_pages.h"
#include "desktop/app/update/update_info.h"
#include "desktop/app/support/dialog_ui.h"
#include "desktop/foundation/accessibility.h"
#include "desktop/foundation/skin_buttons.h"
#include "desktop/foundation/skin_controls.h"
#include "desktop/foundation/skin_image.h"

namespace {

// An owner-drawn picture: the dialog draws it over the backdrop.
class CPicture : public wxWindow {
 public:
  CPicture(wxWindow* parent, int id, wxPoint pos, wxSize size, std::function<void(wxDC&)> draw)
      : wxWindow(parent, id, pos, size), m_draw(std::move(draw)) {
    SetCanFocus(false);
    // wxBG_STYLE_PAINT tells wx that the paint handler covers the whole window, so no background
    // erase runs under it. The handler draws the parent's backdrop first and the dialog's picture
    // over it, so the child blends into the dialog's art.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Bind(wxEVT_PAINT, [this](wxPaintEvent&) {
      wxPaintDC dc(this);
      dc.DrawBitmap(ParentBackdrop(this), 0, 0);
      m_draw(dc);
    });
  }

 protected:
  // A picture, not a control: the keyboard passes it by.
  bool AcceptsFocus() const override { return false; }
  bool AcceptsFocusFromKeyboard() const override { return false; }

 private:
  std::function<void(wxDC&)> m_draw;
};

// The PNG at its natural size at (0, 0); nothing when it does not load.
void DrawPng(wxDC& dc, int png) {
  wxImage image;
  // The last argument draws through the bitmap's mask, so transparent parts of the PNG keep the
  // backdrop painted just before.
  if (LoadImageResource(image, png)) dc.DrawBitmap(wxBitmap(image), 0, 0, true);
}

}  // namespace

// Language 1 gives 374 and 2 gives 373. Any other value gives 372, including the 0 that
// PictureShown passes when there is no languages object.
int AboutPictureFor(int language) { return language == 1 ? 374 : language == 2 ? 373 : 372; }

CAboutDlg::CAboutDlg(wxWindow* parent) : CDiyDialog(parent, 156, 371, "Quarlo") {
  m_dialogKind = 156;
  m_minimizeShown = 0;
  m_contentTop = m_captionBand + 113;
  Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) {
    // A modal run must end through EndModal so that ShowModal in ShowAboutDlg returns. A modeless
    // about box is kept and only hidden.
    if (IsModal()) EndModal(wxID_CANCEL);
    else Hide();
  });
}

wxString CAboutDlg::VersionText() const {
  return LangText(Languages(), "UI", "DIALOG_TITLE") + " " + wxString::FromUTF8(OwnVersion());
}

int CAboutDlg::PictureShown() const { return AboutPictureFor(Languages() ? Languages()->GetLanguage() : 0); }

void CAboutDlg::DrawLanguagePicture(wxDC& dc) { DrawPng(dc, PictureShown()); }

void CAboutDlg::DrawPicture(wxDC& dc) { DrawPng(dc, 375); }

bool CAboutDlg::OnInitDialog() {
  CDiyDialog::OnInitDialog();
  // The pictures and the link are children of the dialog, so wx destroys them with it. The lambdas
  // capture this, which stays valid for as long as those children live.
  new CPicture(this, 1040, wxPoint(180, 92), wxSize(86, 123), [this](wxDC& dc) { DrawLanguagePicture(dc); });
  new CPicture(this, 1148, wxPoint(124, 240), wxSize(51, 29), [this](wxDC& dc) { DrawPicture(dc); });
  m_link = new CLinkButtonCtrl(this, 1064, wxPoint(184, 242), wxSize(230, 24));
  const wxFont linkFont = CreateLanguageFont("FONT_ABOUT_STATIC", true);
  if (linkFont.IsOk()) m_link->SetTextFont(linkFont);
  m_link->m_textColour = 0xFF0F92E5;
  // m_url is read at click time, so the link follows whatever ApplyLanguageTexts last set. Before
  // that it is empty.
  m_link->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OpenInBrowser(m_url.ToStdString(wxConvUTF8)); });
  m_about = new CDiyStatic(this, 1067, wxEmptyString, wxPoint(10, 330), wxSize(427, 24));
  const wxFont aboutFont = CreateLanguageFont("FONT_ABOUT_STATIC1");
  if (aboutFont.IsOk()) m_about->SetTextFont(aboutFont);
  m_about->m_textColour = 0xFF878787;
  m_about->SetStringFormat(TextFormat{TextAlign::Center, TextAlign::Center, false});
  // Which version runs: the static the template keeps hidden shows it above the about text.
  m_version = new CDiyStatic(this, 1066, wxEmptyString, wxPoint(10, 300), wxSize(427, 22));
  if (aboutFont.IsOk()) m_version->SetTextFont(aboutFont);
  m_version->m_textColour = 0xFF878787;
  m_version->SetStringFormat(TextFormat{TextAlign::Center, TextAlign::Center, false});
  SetArtSize(447, 385);
  return true;
}

void CAboutDlg::ApplyLanguageTexts() {
  ILanguages* l = Languages();
  // The language file names the page by its path on the site.
  m_url = wxString::FromUTF8(WebPage(LangText(l, "URL", "URL_HOMEPAGE").ToStdString(wxConvUTF8)));
  m_link->SetLinkText(LangText(l, "UI", "ABOUT_STATIC_LINK2"));
  m_about->SetLabel(LangText(l, "UI", "ABOUT_STATIC_ABOUT2"));
  SetTitle(LangText(l, "UI", "DIALOG_TITLE"));
  // Rebuilt on every language change, because the title part of the version text is translated.
  m_version->SetLabel(VersionText());
  NameWindowBySubject(this, LangText(l, "UI", "TRAYMENU_ABOUT"), GetTitle());
  Refresh();
}

void ShowAboutDlg(wxWindow* parent) {
  // The dialog lives on the stack only for the duration of ShowModal, which returns once the close
  // handler calls EndModal.
  CAboutDlg dlg(parent);
  dlg.CentreOnScreen();
  dlg.ShowModal();
}
