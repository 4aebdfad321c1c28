/*
 * Runs the three-step first-run dialog. The constructor wires the buttons and radios to the
 * OnBnClicked handlers. OnInitDialog builds every step's controls at once, and ShowStep swaps
 * which ones are visible, the title text and the background image. The step 1 choice is kept in
 * m_folders.dataFolder through SetBase, step 2's Add and Delete edit m_folders.shares, and Finish
 * hands both to the IUIData service through ApplySetup. RunSetupWizardIfNeeded reads the registry
 * flag that OnInitDialog writes, so it returns false once that flag is nonzero.
 */
#include "desktop/app/wizard/wizard_dlg.h"

#include <wx/dcclient.h>
#include <wx/dirdlg.h>
#include <wx/statbmp.h>
#include <wx/textctrl.h>

#include <algorithm>

#include "desktop/app/support/dialog_ui.h"
#include "desktop/app/update/update_checker.h"
#include "desktop/app/site/web_pages.h"
#include "desktop/app/wizard/wizard_logic.h"
#include "desktop/foundation/accessibility.h"
#include "desktop/foundation/diy_message_box.h"
#include "desktop/foundation/skin_buttons.h"
#include "desktop/foundation/skin_controls.h"
#include "desktop/foundation/skin_image.h"
#include "desktop/foundation/skin_list.h"
#include "desktop/foundation/ui_data.h"
#include "platform/registry.h"

namespace {

// The language picture on the left: 359 simplified Chinese (and any other id), 361 English,
// 360 traditional Chinese.
int WizardPictureFor(int language) { return language == 1 ? 361 : language == 2 ? 360 : 359; }

// The picture's area ends left of the steps' texts and lists (x 225 and 230); the dialog draws
// into it.
class CLanguagePicture : public wxWindow {
 public:
  // Fixed at 214 by 300 at (8, 60). Painting is handed to the draw callback with a wxPaintDC, so
  // the window keeps no image of its own.
  CLanguagePicture(wxWindow* parent, std::function<void(wxWindow&, wxDC&)> draw)
      : wxWindow(parent, 1142, wxPoint(8, 60), wxSize(214, 300)), m_draw(std::move(draw)) {
    SetCanFocus(false);
    // wxBG_STYLE_PAINT tells wx that the paint handler covers the whole area, so no background
    // erase runs before it.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Bind(wxEVT_PAINT, [this](wxPaintEvent&) {
      wxPaintDC dc(this);
      m_draw(*this, dc);
    });
  }

 protected:
  // A picture, not a control: the keyboard passes it by.
  bool AcceptsFocus() const override { return false; }
  bool AcceptsFocusFromKeyboard() const override { return false; }

 private:
  std::function<void(wxWindow&, wxDC&)> m_draw;
};

}  // namespace

// Takes a reference on uiData, released in the destructor, so the service stays alive as long as
// the dialog. The default chooser opens in the current base folder and gives an empty string on
// cancel, which both of its callers treat as no choice.
CWizardDlg::CWizardDlg(wxWindow* parent, desktop::IUIData* uiData)
    : CDiyDialog(parent, 155, 358, "Quarlo"), m_uiData(uiData) {
  m_dialogKind = 155;
  m_minimizeShown = 0;
  m_logoShown = 0;
  m_cornerSize = 25;
  if (m_uiData) m_uiData->AddRef();
  // The task bar and the window switcher show the program's icon for the wizard too.
  wxImage icon;
  if (LoadImageResource(icon, 128)) {
    wxIcon windowIcon;
    windowIcon.CopyFromBitmap(wxBitmap(icon, 32));
    SetIcon(windowIcon);
  }
  m_chooseFolder = [this](const wxString& title) {
    wxDirDialog dlg(this, title, wxString::FromUTF8(m_folders.dataFolder), wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
    return dlg.ShowModal() == wxID_OK ? dlg.GetPath().ToStdString(wxConvUTF8) : std::string();
  };
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnBnClickedNext(); }, kNextId);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnBnClickedFront(); }, kFrontId);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnBnClickedFinish(); }, kFinishId);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnBnClickedBrowse(); }, kBrowseId);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnBnClickedAdd(); }, kAddId);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnBnClickedDelete(); }, kDeleteId);
  Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { OnBnClickedRadioDefault(); }, kRadioDefaultId);
  Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { OnBnClickedRadioUser(); }, kRadioUserId);
  // Closing the window counts as cancel. Nothing is handed to the service, because ApplySetup runs
  // only from Finish, yet the registry flag was already written in OnInitDialog.
  Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) {
    if (IsModal()) EndModal(wxID_CANCEL);
    else Hide();
  });
}

CWizardDlg::~CWizardDlg() {
  if (m_uiData) m_uiData->Release();
}

// With m_showMessage set, the raw key is passed on and no box appears. Otherwise the key is looked
// up in the MESSAGEBOX section of the language texts.
void CWizardDlg::Message(const std::string& key) {
  if (m_showMessage) {
    m_showMessage(key);
    return;
  }
  DiyMessageBox(Languages(), Languages()->GetText("MESSAGEBOX", key),
                Languages()->GetText("UI", "DIALOG_TITLE"), kMessageBoxOk, this);
}

// Stores the base itself, not the data folder inside it. An empty base clears the field and leaves
// the proposal text as it was.
void CWizardDlg::SetBase(const std::string& base) {
  m_folders.dataFolder = base;
  // The text and the field name the one folder the files will go to: "Quarlo" in the base.
  const wxString folder = wxString::FromUTF8(base.empty() ? base : WizardDataFolder(base));
  if (m_baseEdit) m_baseEdit->ChangeValue(folder);
  if (m_proposed && !base.empty()) {
    ILanguages* l = Languages();
    m_proposed->SetLabel(LangText(l, "UI", "WIZARD_STATIC_FLODER1") + folder + LangText(l, "UI", "WIZARD_STATIC_FLODER2"));
  }
}


// Works in physical pixels: the client size is multiplied by the skin scale, and the bitmap is
// built with the same scale so it draws back at logical size. For example, an area of 214x300 at
// scale 1.5 gives 321x450, and a 400x450 image then gets fit = min(1, 0.8025, 1) = 0.8025 and
// becomes 321x361.
void CWizardDlg::DrawLanguagePicture(wxWindow& item, wxDC& dc) {
  const double scale = SkinScale(&item);
  wxImage image;
  ILanguages* languages = Languages();
  // Without a language object, language 0 selects the default picture. If the load fails, the area
  // stays unpainted.
  if (!LoadImageResource(image, WizardPictureFor(languages ? languages->GetLanguage() : 0), scale)) return;
  // A picture wider or taller than the area is shrunk to it, keeping its proportions, rather
  // than cut at the area's edge.
  const wxSize area = item.GetClientSize() * scale;
  const double fit = std::min({1.0, static_cast<double>(area.x) / image.GetWidth(),
                               static_cast<double>(area.y) / image.GetHeight()});
  // std::max(1, ...) keeps a very thin image from being scaled to zero width or height.
  if (fit < 1)
    image.Rescale(std::max(1, static_cast<int>(image.GetWidth() * fit)),
                  std::max(1, static_cast<int>(image.GetHeight() * fit)), wxIMAGE_QUALITY_HIGH);
  dc.DrawBitmap(wxBitmap(image, 32, scale), 0, 0, true);
}

// Creates the controls of all three steps once and leaves their visibility to ShowStep. A font
// that fails to load is skipped, and that control keeps its own font.
bool CWizardDlg::OnInitDialog() {
  CDiyDialog::OnInitDialog();
  ILanguages* l = Languages();
  const wxFont staticFont = CreateLanguageFont("FONT_WIZARD_STATIC");
  const wxFont static1Font = CreateLanguageFont("FONT_WIZARD_STATIC1");
  const wxFont buttonFont = CreateLanguageFont("FONT_WIZARD_BUTTON");
  new CLanguagePicture(this, [this](wxWindow& item, wxDC& dc) { DrawLanguagePicture(item, dc); });

  m_title = new CDiyStatic(this, 1036, wxEmptyString, wxPoint(225, 82), wxSize(467, 47));
  if (staticFont.IsOk()) m_title->SetTextFont(staticFont);
  m_title->m_textColour = 0xFF434343;
  m_title->SetStringFormat(TextFormat{TextAlign::Near, TextAlign::Center, true});

  // Step 1: the proposal, the two choices, the base folder.
  std::string current;
  // The proposal is derived from the service's current data folder. With no service, it starts
  // from an empty string.
  if (m_uiData) m_uiData->GetDefShare(current);
  m_defaultBase = ProposeBaseFolder(current);
  m_proposed = new CDiyStatic(this, 1143, wxEmptyString, wxPoint(230, 150), wxSize(460, 44));
  if (static1Font.IsOk()) m_proposed->SetTextFont(static1Font);
  m_proposed->m_textColour = 0xFF434343;
  m_proposed->SetStringFormat(TextFormat{TextAlign::Near, TextAlign::Center, true});
  m_proposed->SetLabel(LangText(l, "UI", "WIZARD_STATIC_FLODER1") +
                       wxString::FromUTF8(WizardDataFolder(m_defaultBase)) +
                       LangText(l, "UI", "WIZARD_STATIC_FLODER2"));
  auto makeRadio = [&](int id, int y, const char* key) {
    auto* r = new CColorButton(this, id, wxPoint(230, y), wxSize(300, 22));
    r->m_style = CColorButton::kRadio;
    r->m_textColour = 0xFF434343;
    if (static1Font.IsOk()) r->SetTextFont(static1Font);
    r->SetText(LangText(l, "UI", key));
    return r;
  };
  m_radioDefault = makeRadio(kRadioDefaultId, 205, "WIZARD_RADIO_DEF");
  m_radioUser = makeRadio(kRadioUserId, 235, "WIZARD_RADIO_USER");
  // The default choice starts checked, so the browse button stays disabled until the user picks
  // the other radio.
  m_radioDefault->SetCheck(true);
  m_baseEdit = new wxTextCtrl(this, 1025, wxEmptyString, wxPoint(255, 266), wxSize(330, 26), wxTE_READONLY);
  if (static1Font.IsOk()) m_baseEdit->SetFont(static1Font);
  m_browse = new CColorButton(this, kBrowseId, wxPoint(595, 267), wxSize(70, 24));
  m_browse->m_normalImage = m_browse->m_hoverImage = m_browse->m_disabledImage = 362;
  m_browse->m_pressedImage = 363;
  m_browse->m_textColour = 0xFF000000;
  if (buttonFont.IsOk()) m_browse->SetTextFont(buttonFont);
  m_browse->SetText("...");
  m_browse->Enable(false);
  // Called again now that the field exists, so the read-only field shows the proposed data folder.
  SetBase(m_defaultBase);

  // Step 2: the folder list.
  m_list = new CQVListCtrl(this, kListId, wxPoint(230, 112), wxSize(454, 250));
  // The two widths, 130 and 322, add up to 452, which fits inside the list's 454.
  m_list->InsertColumn(0, LangText(l, "UI", "WIZARD_LISTBOX_FOLDER"), ColumnFormat::Left, 130);
  m_list->InsertColumn(1, LangText(l, "UI", "WIZARD_LISTBOX_PATH"), ColumnFormat::Left, 322);
  m_list->SetColumnEllipsis(1, EllipsisAt::Middle);
  m_list->SetRowHeight(25);
  CQVHeaderCtrl* header = m_list->Header();
  header->m_headerHeight = 28;
  header->m_leftBorder = 0xFFD7D7D7;
  header->m_separator = 0xFFB8B8B8;
  header->m_topLine = 0xFFD7D7D7;
  header->m_bottomLine = 0xFFD7D7D7;
  header->m_textColour = 0xFF434343;
  header->m_frameLines = 0xFFAFAFAF;
  header->m_resizeMode = 1;
  if (staticFont.IsOk()) header->SetHeaderFont(staticFont);
  m_list->m_borderColour = 0xFFAFAFAF;
  // A selection on the list body decides, through OnNMClickList, whether Delete is enabled.
  m_list->Body()->Bind(wxEVT_LISTBOX, [this](wxCommandEvent& e) { OnNMClickList(e.GetSelection()); });
  auto makeButton = [&](int id, wxPoint pos, wxSize size, int normal, int pressed, uint32_t colour) {
    auto* b = new CColorButton(this, id, pos, size);
    b->m_normalImage = b->m_hoverImage = b->m_disabledImage = normal;
    b->m_pressedImage = pressed;
    b->m_textColour = colour;
    if (buttonFont.IsOk()) b->SetTextFont(buttonFont);
    return b;
  };
  m_add = makeButton(kAddId, wxPoint(230, 370), wxSize(80, 26), 364, 365, 0xFF434343);
  m_delete = makeButton(kDeleteId, wxPoint(320, 370), wxSize(80, 26), 364, 365, 0xFF434343);
  m_delete->Enable(false);
  m_front = makeButton(kFrontId, wxPoint(480, 410), wxSize(96, 30), 366, 367, 0xFFFFFFFF);
  m_next = makeButton(kNextId, wxPoint(590, 410), wxSize(96, 30), 366, 367, 0xFFFFFFFF);
  // Next and Finish share one position; ShowStep shows Finish only on step 3 and Next on the other
  // steps.
  m_finish = makeButton(kFinishId, wxPoint(590, 410), wxSize(96, 30), 366, 367, 0xFFFFFFFF);

  // Step 3: the closing text and the link to the phone app.
  m_closing = new CDiyStatic(this, 1076, wxEmptyString, wxPoint(231, 130), wxSize(450, 60));
  if (staticFont.IsOk()) m_closing->SetTextFont(staticFont);
  m_closing->m_textColour = 0xFF434343;
  m_closing->SetStringFormat(TextFormat{TextAlign::Near, TextAlign::Near, true});
  m_link = new CLinkButtonCtrl(this, 1064, wxPoint(231, 200), wxSize(300, 24));
  const wxFont linkFont = CreateLanguageFont("FONT_WIZARD_LINK1", true);
  if (linkFont.IsOk()) m_link->SetTextFont(linkFont);
  m_link->m_textColour = 0xFF0040FF;
  m_link->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
    OpenInBrowser(WebPage(LangText(Languages(), "URL", "URL_MFCLINK2").ToStdString(wxConvUTF8)));
  });

  // Stored at once: the wizard comes once, finished or not.
  if (Reg_OpenKey(RegRoot::CurrentUser, kQuarloKey, true) == kRegOk)
    Reg_SetDword(RegRoot::CurrentUser, kQuarloKey, "SetupWizard", 1);
  ShowStep(1);
  return true;
}

// Uses the controls created in OnInitDialog without checking them, so it relies on being called
// after they exist.
void CWizardDlg::ApplyLanguageTexts() {
  ILanguages* l = Languages();
  m_add->SetText(LangText(l, "UI", "WIZARD_BUTTON_ADD"));
  m_delete->SetText(LangText(l, "UI", "WIZARD_BUTTON_DELETE"));
  m_next->SetText(LangText(l, "UI", "WIZARD_BUTTON_NEXT"));
  m_front->SetText(LangText(l, "UI", "WIZARD_BUTTON_FRONT"));
  m_finish->SetText(LangText(l, "UI", "WIZARD_BUTTON_FINISH"));
  m_closing->SetLabel(LangText(l, "UI", "WIZARD_STATIC2"));
  m_link->SetLinkText(LangText(l, "UI", "WIZARD_MFCLINK2"));
  SetTitle(LangText(l, "UI", "DIALOG_TITLE"));
  NameWindowBySubject(this, LangText(l, "UI", "WINDOW_WIZARD"), GetTitle());
  // Readers name the folder field by its label, "..." by what it does, the list by its step.
  SetAccessibleNameOf(m_baseEdit, NameFromLabel(LangText(l, "UI", "WIZARD_STATIC_BROWSE")));
  m_browse->SetAccessibleName(LangText(l, "OTHER", "OTHER_SELECT_DEFAULTFLODER"));
  m_list->SetAccessibleName(LangText(l, "UI", "WIZARD_STATIC_TITLESTEP2"));
  Refresh();
}

// A step outside 1 to 3 hides both step groups and falls back to step 1's title key; for example,
// step 2 reads kTitles[1]. Back is hidden on step 1 and Next on step 3.
void CWizardDlg::ShowStep(int step) {
  m_step = step;
  const bool s1 = step == 1, s2 = step == 2, s3 = step == 3;
  for (wxWindow* w : std::initializer_list<wxWindow*>{m_radioDefault, m_radioUser, m_proposed, m_baseEdit, m_browse})
    w->Show(s1);
  for (wxWindow* w : std::initializer_list<wxWindow*>{m_list, m_add, m_delete}) w->Show(s2);
  m_front->Show(!s1);
  m_next->Show(!s3);
  m_finish->Show(s3);
  m_closing->Show(s3);
  m_link->Show(s3);
  static const char* const kTitles[] = {"WIZARD_STATIC_TITLESTEP1", "WIZARD_STATIC_TITLESTEP2",
                                        "WIZARD_STATIC_TITLESTEP3"};
  m_title->SetLabel(LangText(Languages(), "UI", kTitles[(step >= 1 && step <= 3 ? step : 1) - 1]));
  // Step 1's title box is taller and wider; the later steps use a narrower, single-line box above
  // the list.
  if (s1) m_title->SetSize(225, 82, 467, 47);
  else m_title->SetSize(230, 76, 369, 27);
  // Step 1 has its own background and steps 2 and 3 share another. The backdrop is marked stale so
  // the new image is drawn.
  m_backgroundImage = s1 ? 358 : 357;
  InvalidateBackdrop();
  Refresh();
}

// Only the step 1 base is checked; step 2 goes on to step 3 without a check. The list is rebuilt
// on each entry to step 2 from the base and the shares so far, so a base changed after going back
// shows up in it.
void CWizardDlg::OnBnClickedNext() {
  if (m_step == 1) {
    // The base must take the data folder before the wizard goes on.
    if (CheckBaseFolder(m_folders.dataFolder) != kBaseOk) {
      Message("MSGBOX_WIZARD_BADFOLDER");
      return;
    }
  }
  ShowStep(m_step + 1);
  if (m_step == 2) {
    FillDefaultShareList();
  }
}

// Delete stays disabled after the rebuild until OnNMClickList enables it for a deletable row.
void CWizardDlg::FillDefaultShareList() {
  ::FillDefaultShareList(*m_list, m_folders.dataFolder, m_folders.shares);
  m_delete->Enable(false);
}

void CWizardDlg::OnBnClickedFront() {
  if (m_step > 1) ShowStep(m_step - 1);
}

// Reads the service's folder again and re-proposes it, so leaving the own-folder choice drops any
// folder that was browsed.
void CWizardDlg::OnBnClickedRadioDefault() {
  m_radioDefault->SetCheck(true);
  m_browse->Enable(false);
  std::string current;
  if (m_uiData) m_uiData->GetDefShare(current);
  m_defaultBase = ProposeBaseFolder(current);
  SetBase(m_defaultBase);
}

// Only enables browsing; the base stays as it was until a folder is picked.
void CWizardDlg::OnBnClickedRadioUser() {
  m_radioUser->SetCheck(true);
  m_browse->Enable(true);
}

// A cancelled chooser keeps the current base, and so does a folder that fails CheckBaseFolder,
// after a message.
void CWizardDlg::OnBnClickedBrowse() {
  const std::string chosen = m_chooseFolder(LangText(Languages(), "OTHER", "OTHER_SELECT_DEFAULTFLODER"));
  if (chosen.empty()) return;
  if (CheckBaseFolder(chosen) != kBaseOk) {
    Message("MSGBOX_WIZARD_BADFOLDER");
    return;
  }
  SetBase(chosen);
}

// A result of -1 brings up the same-folder message. Only 1 appends to shares; any other result
// leaves shares as it was.
void CWizardDlg::OnBnClickedAdd() {
  const std::string chosen = m_chooseFolder(LangText(Languages(), "OTHER", "OTHER_SELECTFLODER"));
  if (chosen.empty()) return;
  const int r = AddShareToList(chosen, -1, *m_list);
  if (r == -1) Message("MSGBOX_SHARESAMEFOLDER");
  else if (r == 1) m_folders.shares.push_back(chosen);
}

void CWizardDlg::OnBnClickedDelete() {
  const int row = m_list->GetSelection();
  if (row < 0) return;
  const std::string path = m_list->RowText(row, 1);
  // WizardRowDeletable decides by comparing the row's path with the base folder; a refused row
  // stays and Delete is left as it was.
  if (!WizardRowDeletable(path, m_folders.dataFolder)) return;
  m_list->DeleteItem(row);
  // erase invalidates the iterator, so the loop breaks right after it; only the first matching
  // entry is removed.
  for (auto it = m_folders.shares.begin(); it != m_folders.shares.end(); ++it) {
    if (*it == path) {
      m_folders.shares.erase(it);
      break;
    }
  }
  m_delete->Enable(false);
}

// A row of -1 (no selection) disables Delete. Enable is called only when the state actually
// changes.
void CWizardDlg::OnNMClickList(int row) {
  const bool deletable = row >= 0 && WizardRowDeletable(m_list->RowText(row, 1), m_folders.dataFolder);
  if (m_delete->IsEnabled() != deletable) m_delete->Enable(deletable);
}

// With the default choice, the proposal is applied again, so a folder browsed earlier and then
// abandoned is not handed over.
void CWizardDlg::OnBnClickedFinish() {
  if (!m_radioUser->GetCheck()) SetBase(m_defaultBase);
  ApplySetup();
  if (IsModal()) EndModal(wxID_OK);
  else Hide();
}

// Moves the data folder only when the base passes CheckBaseFolder and its data folder differs from
// the one the service reports. m_moveResult keeps the service's answer for LastMoveResult, and
// MoveResultKey turns it into a message key; an empty key means nothing is shown. Shares are
// handed over in every case, even when the base was rejected.
void CWizardDlg::ApplySetup() {
  if (!m_uiData) return;
  if (!m_folders.dataFolder.empty() && CheckBaseFolder(m_folders.dataFolder) == kBaseOk) {
    std::string current;
    m_uiData->GetDefShare(current);
    if (WizardDataFolder(m_folders.dataFolder) != current) {
      m_moveResult = m_uiData->SetDefShare(m_folders.dataFolder);
      const std::string key = MoveResultKey(m_moveResult);
      if (!key.empty()) Message(key);
    }
  }
  m_uiData->GetShare();  // the service's list first, so the new ones are added to it
  m_uiData->SetShare(&m_folders.shares, nullptr);
}

// Returns false without showing anything when the key cannot be opened or the flag is nonzero. A
// failed read leaves done at 0, so the wizard shows.
bool RunSetupWizardIfNeeded(wxWindow* parent, desktop::IUIData* uiData) {
  if (Reg_OpenKey(RegRoot::CurrentUser, kQuarloKey, false) != kRegOk) return false;
  uint32_t done = 0;
  Reg_GetDword(RegRoot::CurrentUser, kQuarloKey, "SetupWizard", done);
  if (done != 0) return false;
  // A modal dialog on the stack, destroyed when ShowModal returns; the caller learns only that it
  // ran, not whether it was finished or cancelled.
  CWizardDlg wizard(parent, uiData);
  wizard.CentreOnScreen();
  wizard.ShowModal();
  return true;
}
