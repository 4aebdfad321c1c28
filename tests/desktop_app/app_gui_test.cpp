// Quarlo's windows in a real X server (Xvfb) with a session bus: the log-in dialog driven by
// xdotool, the main window's minimize and close, and screenshots of every window in the three
// languages (1x here; the same tests run again at scale 2).
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <wx/textctrl.h>

#include "desktop/app/account/login_dlg.h"
#include "desktop/app/hotspot/ap_dlg.h"
#include "desktop/app/main_window/setting_dlg.h"
#include "desktop/app/prompts/switch_account_dlg.h"
#include "desktop/foundation/languages.h"
#include "desktop/foundation/ui_config.h"
#include "desktop/foundation/skin_buttons.h"
#include "desktop/foundation/skin_controls.h"
#include "desktop/foundation/skin_list.h"
#include "tests/desktop/desktop_test_support.h"
#include "tests/desktop/gui_test_support.h"
#include "tests/desktop_app/pages_test_support.h"

// The X window of a top-level window, as xdotool and import name it (x_window_id.cpp).
std::string XidOf(wxWindow* window);

namespace {

class RecordingCallback : public ICLoginDlgCallback {
 public:
  void OnLogin(LoginRecord* record, int hash) override {
    records.push_back(*record);
    hashes.push_back(hash);
    std::snprintf(record->password, sizeof record->password, "%s", "HASHofTYPEDpassword012");
  }
  void OnTrayStateChanged() override {}
  void OnExitRequest() override {}
  void OnLoginHashed(LoginRecord* record) override {
    records.push_back(*record);
    hashes.push_back(-1);
  }
  std::vector<LoginRecord> records;
  std::vector<int> hashes;
};

class AppGui : public ::testing::Test {
 protected:
  AppGui() {
    for (int id : {0, 1, 2})
      std::filesystem::copy_file(std::string(QUARLO_SOURCE_DIR) + "/resources/" + LanguageFileName(id),
                                 folders.Program() + "/" + LanguageFileName(id));
    std::filesystem::create_directories(folders.UserDir());
    languages = CLanguages::GetInstance();
  }
  ~AppGui() override {
    // Windows destroyed by the test go now, while the language service they hold still lives.
    for (int i = 0; i < 3; ++i) wxTheApp->ProcessIdle();
    languages->Release();
  }

  // Runs xdotool commands on a helper thread once the window titled title shows; %w is its id.
  std::future<bool> User(const std::string& title, std::vector<std::vector<std::string>> commands) {
    return std::async(std::launch::async, [title, commands] {
      const std::string id = WindowId(title);
      if (id.empty()) return false;
      for (std::vector<std::string> argv : commands) {
        for (std::string& a : argv)
          if (a == "%w") a = id;
        Tool(argv);
      }
      return true;
    });
  }

  DesktopFolders folders;
  ILanguages* languages = nullptr;
};

std::string Scale() {
  const char* scale = std::getenv("GDK_SCALE");
  return scale && *scale ? std::string(scale) + "x" : "1x";
}

TEST_F(AppGui, EnterInTheLogInDialogLogsInAndNeverClosesIt) {
  RecordingCallback callback;
  auto* dlg = new CLoginDlg();
  dlg->SetTitle("qlogin-enter");
  dlg->SetCallback(&callback);
  dlg->Show();
  ASSERT_TRUE(PumpUntil([&] { return dlg->IsShownOnScreen() && dlg->AccountEdit(); }));
  dlg->SetTitle("qlogin-enter");
  // Empty fields: Enter shows the box (answered with Enter) and the dialog stays.
  auto user = User("qlogin-enter", {{"xdotool", "windowfocus", "--sync", "%w", "key", "--clearmodifiers", "Return"}});
  auto answer = User("Quarlo", {{"xdotool", "windowfocus", "--sync", "%w", "key", "--clearmodifiers", "Return"}});
  ASSERT_TRUE(PumpUntil([&] { return !dlg->LastNote().empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(dlg->LastNote(), languages->GetText("MESSAGEBOX", "MSGBOX_NOACCOUNT"));
  EXPECT_TRUE(user.get());
  EXPECT_TRUE(answer.get());
  EXPECT_TRUE(dlg->IsShown());
  EXPECT_TRUE(callback.records.empty());

  // Typed account and password: Enter sends them, the account in lower case, the password
  // to be hashed; the dialog keeps the hash it got back, never the typed text.
  auto typing = User("qlogin-enter", {
      {"xdotool", "mousemove", "--sync", "--window", "%w", "230", "77", "click", "1"},
      {"xdotool", "type", "--delay", "10", "Me@Example.com"},
      {"xdotool", "mousemove", "--sync", "--window", "%w", "230", "120", "click", "1"},
      {"xdotool", "type", "--delay", "10", "secret 16 chars!"},
      {"xdotool", "key", "--clearmodifiers", "Return"}});
  ASSERT_TRUE(PumpUntil([&] { return !callback.records.empty(); }, std::chrono::seconds(20)));
  EXPECT_TRUE(typing.get());
  EXPECT_STREQ(callback.records[0].account, "me@example.com");
  EXPECT_STREQ(callback.records[0].password, "secret 16 chars!");
  EXPECT_EQ(callback.hashes[0], 1);
  EXPECT_EQ(callback.records[0].remember, 1);
  EXPECT_STREQ(dlg->RememberedRecord().password, "HASHofTYPEDpassword012");
  EXPECT_EQ(dlg->AccountText(), "me@example.com");
  EXPECT_EQ(UiConfig::GetInstance()->ReadRemPass(), "true");
  dlg->Destroy();
}

std::string ShotPath(const std::string& window, int language) {
  static const char* kNames[] = {"zh_CN", "en", "zh_TW"};
  const std::string dir = ScreenshotDir() + "/desktop_app";
  std::filesystem::create_directories(dir);
  return dir + "/" + window + "-" + kNames[language] + "-" + Scale() + ".png";
}

TEST_F(AppGui, MinimizeAndCloseHideTheMainWindowWhereATrayShows) {
  setenv("QUARLO_TRAY", "xembed", 1);
  auto* main = new CSettingDlg(nullptr, false);
  main->Initialize();
  unsetenv("QUARLO_TRAY");
  ASSERT_TRUE(main->HasTrayForTests());
  PumpUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_FALSE(main->IsShown());  // it starts in the tray
  main->OnTrayCommand(32784);     // the tray's settings item shows it
  ASSERT_TRUE(PumpUntil([&] { return main->IsShownOnScreen(); }));
  const std::string id = XidOf(main);
  // A close request from outside leaves it as it is.
  main->Close();
  PumpUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_TRUE(main->IsShown());
  const int w = main->GetSize().x;
  auto minimize = std::async(std::launch::async, [id, w] {
    Tool({"xdotool", "mousemove", "--sync", "--window", id, std::to_string(w - 47), "18", "click", "1"});
  });
  ASSERT_TRUE(PumpUntil([&] { return !main->IsShown(); }, std::chrono::seconds(20)));
  minimize.get();
  // The click's own events are still being handled when the window hides; let them drain
  // before the tray shows it again.
  PumpUntil([] { return false; }, std::chrono::milliseconds(300));
  main->OnTrayCommand(32784);
  ASSERT_TRUE(PumpUntil([&] { return main->IsShownOnScreen(); }))
      << "log-in dialog shown: " << (main->LoginDlg() && main->LoginDlg()->IsShown()) << " shown: " << main->IsShown() << " iconized: " << main->IsIconized();
  auto close = std::async(std::launch::async, [id, w] {
    Tool({"xdotool", "mousemove", "--sync", "--window", id, std::to_string(w - 18), "15", "click", "1"});
  });
  ASSERT_TRUE(PumpUntil([&] { return !main->IsShown(); }, std::chrono::seconds(20)));
  close.get();
  main->OnQueryEndSession();
}

// Without a tray the tray's own commands are reached through the window's menu button: the
// menu it opens holds them all, and each reaches the window as the tray's item would. Where
// a tray shows, the button does not.
TEST_F(AppGui, WithoutATrayTheMenuButtonOffersTheTrayCommands) {
  languages->SetLanguage(1);
  auto* main = new CSettingDlg(nullptr, false);
  main->Initialize();
  ASSERT_FALSE(main->HasTrayForTests());
  main->OnTrayCommand(32784);
  ASSERT_TRUE(PumpUntil([&] { return main->IsShownOnScreen() && main->MenuButton(); }));
  CColorButton* button = main->MenuButton();
  EXPECT_TRUE(button->IsShownOnScreen());
  EXPECT_EQ(button->GetText(), "Menu");
  const wxRect client(wxPoint(0, 0), main->GetClientSize());
  EXPECT_TRUE(client.Contains(wxRect(button->GetPosition(), button->GetSize())));
  std::unique_ptr<wxMenu> menu = main->BuildTrayMenu();
  ASSERT_TRUE(menu);
  for (unsigned command : {32827u, 32806u, 32818u, 32822u, 32786u, 32817u, 32787u}) {
    const wxMenuItem* item = menu->FindItem(CDiyMenu::MenuIdOf(command));
    ASSERT_NE(item, nullptr) << command;
    EXPECT_FALSE(item->GetItemLabelText().empty()) << command;
  }
  // The menu's hotspot item reaches the window: the hotspot dialog opens.
  wxCommandEvent hotspot(wxEVT_MENU, CDiyMenu::MenuIdOf(32827));
  main->GetEventHandler()->AddPendingEvent(hotspot);
  CApDlg* shown = nullptr;
  ASSERT_TRUE(PumpUntil([&] {
    for (wxWindow* w : wxTopLevelWindows)
      if (auto* d = dynamic_cast<CApDlg*>(w); d && d->IsShownOnScreen()) shown = d;
    return shown != nullptr;
  }));
  main->OnQueryEndSession();

  setenv("QUARLO_TRAY", "xembed", 1);
  auto* withTray = new CSettingDlg(nullptr, false);
  withTray->Initialize();
  unsetenv("QUARLO_TRAY");
  ASSERT_TRUE(withTray->HasTrayForTests());
  withTray->OnTrayCommand(32784);
  ASSERT_TRUE(PumpUntil([&] { return withTray->IsShownOnScreen(); }));
  EXPECT_FALSE(withTray->MenuButton()->IsShown());
  withTray->OnQueryEndSession();
}

// Escape on the main window is its Cancel: the edits are undone and the window goes to the tray.
TEST_F(AppGui, EscapeOnTheMainWindowIsCancel) {
  setenv("QUARLO_TRAY", "xembed", 1);
  auto* main = new CSettingDlg(nullptr, false);
  main->Initialize();
  unsetenv("QUARLO_TRAY");
  ASSERT_TRUE(main->HasTrayForTests());
  main->OnTrayCommand(32784);
  ASSERT_TRUE(PumpUntil([&] { return main->IsShownOnScreen(); }));
  const std::string id = XidOf(main);
  auto escape = std::async(std::launch::async, [id] {
    Tool({"xdotool", "windowfocus", "--sync", id, "key", "--clearmodifiers", "Escape"});
  });
  EXPECT_TRUE(PumpUntil([&] { return !main->IsShown(); }, std::chrono::seconds(20)));
  escape.get();
  main->OnQueryEndSession();
}

// The share chooser takes a path from the keyboard: Add, Ctrl+L, the path, Return; the folder
// joins the share list.
TEST_F(AppGui, TheShareChooserTakesATypedPath) {
  FakeUIData ui;
  ui.loaded = true;
  auto* main = new CSettingDlg(&ui, false);
  main->Initialize();
  PumpUntil([] { return false; }, std::chrono::milliseconds(200));  // the first log-on step
  desktop::CMainPages* pages = main->Pages();
  ASSERT_TRUE(pages);
  const std::string wanted = folders.Program() + "/typed folder";
  std::filesystem::create_directories(wanted);
  const std::string title = wxString(languages->GetText("OTHER", "OTHER_SELECTFLODER").c_str()).ToStdString(wxConvUTF8);
  auto user = std::async(std::launch::async, [wanted, title] {
    std::string id;
    for (int i = 0; i < 200 && id.empty(); ++i) {
      id = Tool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
      if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (id.empty()) return false;
    id = id.substr(0, id.find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // mapped and drawn
    Tool({"xdotool", "windowfocus", "--sync", id, "key", "--clearmodifiers", "ctrl+l"});
    Tool({"xdotool", "type", "--delay", "20", wanted + "/"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Tool({"xdotool", "key", "--clearmodifiers", "Return"});
    // A chooser that stayed open is closed, so the test ends either way.
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (Tool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}).empty()) return true;
    }
    Tool({"xdotool", "windowkill", id});
    return true;
  });
  pages->OnBnClickedAddShare();  // the chooser, modal
  EXPECT_TRUE(user.get());
  bool listed = false;
  for (int row = 0; row < pages->ShareList()->RowCount(); ++row)
    listed = listed || pages->ShareList()->RowText(row, 1) == wanted;
  EXPECT_TRUE(listed) << "the typed folder is not in the share list";
  main->OnQueryEndSession();
  PumpUntil([] { return false; }, std::chrono::milliseconds(200));  // gone before its data
}

// "Remember password" and "Start automatically" are drawn as the labels beside them are, not in
// the grey that reads as disabled.
TEST_F(AppGui, CheckBoxCaptionsAreNotGreyedOut) {
  auto* login = new CLoginDlg();
  login->Show();
  ASSERT_TRUE(PumpUntil([&] { return login->IsShownOnScreen(); }));
  auto* remember = dynamic_cast<CColorButton*>(login->FindWindow(kRememberBox));
  auto* label = dynamic_cast<CDiyStatic*>(login->FindWindow(1087));
  ASSERT_TRUE(remember && label);
  EXPECT_EQ(remember->m_textColour, label->m_textColour);
  login->Destroy();
  FakeUIData ui;
  ui.loaded = true;
  auto* main = new CSettingDlg(&ui, false);
  main->Initialize();
  auto* autoStart = dynamic_cast<CColorButton*>(main->FindWindow(desktop::kAutoStartBox));
  auto* start = dynamic_cast<CDiyStatic*>(main->FindWindow(desktop::kStartStatic));
  ASSERT_TRUE(autoStart && start);
  EXPECT_EQ(autoStart->m_textColour, start->m_textColour);
  main->OnQueryEndSession();
  PumpUntil([] { return false; }, std::chrono::milliseconds(200));
}

// The hints of the log-in fields show whole inside their fields, in each language.
TEST_F(AppGui, LogInHintsFitTheirFields) {
  for (int language : {kLangChineseSimplified, kLangEnglish, kLangChineseTraditional}) {
    languages->SetLanguage(language);
    auto* login = new CLoginDlg();
    login->Show();
    ASSERT_TRUE(PumpUntil([&] { return login->IsShownOnScreen(); }));
    PumpUntil([] { return false; }, std::chrono::milliseconds(300));
    login->FindWindow(kCloseButtonId)->SetFocus();  // both hints show
    PumpUntil([] { return false; }, std::chrono::milliseconds(200));
    for (wxTextCtrl* edit : {login->AccountEdit(), login->PasswordEdit()}) {
      GtkEntry* entry = GTK_ENTRY(edit->GetHandle());
      GdkRectangle area{};
      gtk_entry_get_text_area(entry, &area);
      PangoLayout* layout = gtk_widget_create_pango_layout(GTK_WIDGET(entry), gtk_entry_get_placeholder_text(entry));
      int w = 0, h = 0;
      pango_layout_get_pixel_size(layout, &w, &h);
      g_object_unref(layout);
      EXPECT_LE(w, area.width) << gtk_entry_get_placeholder_text(entry) << " in " << language;
      EXPECT_LE(h, area.height) << gtk_entry_get_placeholder_text(entry) << " in " << language
                                << ": the hint is cut at the field's edge";
    }
    Screenshot(XidOf(login), ShotPath("login-hints", language));
    login->Destroy();
    PumpUntil([] { return false; }, std::chrono::milliseconds(100));
  }
  languages->SetLanguage(kLangEnglish);
}

// A screen reader finds the log-in dialog's fields by their labels. (The skinned buttons and
// texts get their names and roles from the foundation's controls.)
TEST_F(AppGui, ScreenReaderNamesTheLogInFields) {
  auto* dlg = new CLoginDlg();
  dlg->Show();
  ASSERT_TRUE(PumpUntil([&] { return dlg->IsShownOnScreen(); }));
  PumpUntil([] { return false; }, std::chrono::milliseconds(300));  // texts applied at the first paint
  auto tree = std::async(std::launch::async, [] {
    return Tool({"/usr/bin/python3", std::string(QUARLO_SOURCE_DIR) + "/tests/desktop_app/atspi_names.py",
                 "desktop_app_gui_tests"}, 30000);
  });
  ASSERT_TRUE(PumpUntil([&] { return tree.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; },
                        std::chrono::seconds(40)));
  const std::string lines = tree.get();
  const std::string account = wxString(languages->GetText("UI", "LOGIN_STATIC_ACCOUNT").c_str()).ToStdString();
  const std::string password = wxString(languages->GetText("UI", "LOGIN_STATIC_PASSWORD").c_str()).ToStdString();
  EXPECT_NE(lines.find("text|" + account + "\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("password text|" + password + "\n"), std::string::npos) << lines;
  // The window is named by its subject.
  const std::string login = wxString(languages->GetText("UI", "LOGIN_BUTTON_LOGIN").c_str()).ToStdString();
  EXPECT_NE(lines.find("frame|" + login + " - Quarlo"), std::string::npos) << lines;
  delete dlg;
}

// Every window of this program in each language, saved for people to look at.
TEST_F(AppGui, ScreenshotsOfEveryWindowInEachLanguage) {
  for (int language : {kLangChineseSimplified, kLangEnglish, kLangChineseTraditional}) {
    SCOPED_TRACE(language);
    languages->SetLanguage(language);
    auto* login = new CLoginDlg();
    login->Show();
    ASSERT_TRUE(PumpUntil([&] { return login->IsShownOnScreen(); }));
    std::string id = XidOf(login);
    ASSERT_FALSE(id.empty());
    PumpUntil([] { return false; }, std::chrono::milliseconds(300));  // the first paint
    EXPECT_TRUE(Screenshot(id, ShotPath("login", language)));
    login->Destroy();

    auto* main = new CSettingDlg(nullptr, false);
    main->Initialize();
    ASSERT_TRUE(PumpUntil([&] { return main->IsShownOnScreen(); }));  // no tray: it shows
    id = XidOf(main);
    ASSERT_FALSE(id.empty());
    PumpUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_TRUE(Screenshot(id, ShotPath("main", language)));

    CSwitchAccountDlg question(nullptr);
    question.SetTitle("qshot-switch");
    std::string questionShot = ShotPath("switch-account", language);
    std::future<bool> user;
    // Once the modal run has begun: the shot of the question, then Escape.
    question.CallAfter([&] {
      const std::string wid = XidOf(&question);
      user = std::async(std::launch::async, [wid, questionShot] {
        if (wid.empty()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(400));  // mapped and painted
        const bool ok = Screenshot(wid, questionShot);
        Tool({"xdotool", "windowfocus", "--sync", wid, "key", "--clearmodifiers", "Escape"});
        return ok;
      });
    });
    EXPECT_EQ(question.ShowModal(), wxID_CANCEL);  // Escape answers Cancel
    EXPECT_TRUE(user.get());
    main->OnQueryEndSession();
    PumpUntil([] { return false; }, std::chrono::milliseconds(100));
  }
  languages->SetLanguage(kLangEnglish);
}

}  // namespace
