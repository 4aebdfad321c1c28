#include "desktop/app/quarlo_app.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <wx/dialog.h>
#include <wx/modalhook.h>

#include <wx/image.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "desktop/app/main_window/setting_dlg.h"
#include "desktop/foundation/diy_message_box.h"
#include "desktop/foundation/languages.h"
#include "desktop/foundation/ui_config.h"
#include "desktop/foundation/ui_data.h"
#include "platform/named_mutex.h"
#include "platform/registry.h"

namespace {

int g_signalRead = -1;
int g_signalWrite = -1;

void OnSignal(int) {
  if (g_signalWrite >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = write(g_signalWrite, &byte, 1);
  }
}

void RunExitSequence() {
  if (g_pSettingDlg) g_pSettingDlg->OnQueryEndSession();
  else if (wxTheApp) wxTheApp->ExitMainLoop();
}

// Every modal loop of the program (skinned dialogs, message boxes, the wizard, the phone
// prompt, the folder choosers) passes through this hook. Once the session ends, the open ones
// end one by one from the innermost out (a GTK loop can only leave from the innermost), no new
// one starts, and the exit sequence runs once, after the last of them has returned, so that no
// caller of a modal loop finds its windows gone.
class CSessionEndHook : public wxModalDialogHook {
 public:
  // SIGTERM or SIGHUP: the exit sequence runs now, or once the open modal loops have ended.
  void EndSession() {
    m_ending = true;
    if (m_open.empty()) RunExit();
    else m_open.back()->EndModal(wxID_CANCEL);
  }

 protected:
  int Enter(wxDialog* dialog) override {
    if (m_ending) return wxID_CANCEL;  // the session is over: nothing more to ask
    m_open.push_back(dialog);
    return wxID_NONE;
  }
  void Exit(wxDialog* dialog) override {
    auto it = std::find(m_open.rbegin(), m_open.rend(), dialog);
    if (it != m_open.rend()) m_open.erase(std::next(it).base());
    if (!m_ending) return;
    if (!m_open.empty()) {
      // This dialog's loop has returned; the one around it is the innermost now.
      m_open.back()->EndModal(wxID_CANCEL);
    } else if (wxTheApp) {
      // Outside of every modal loop: the main loop runs the exit next.
      wxTheApp->CallAfter([this] { RunExit(); });
    }
  }

 private:
  void RunExit() {
    if (m_exitRun || !m_open.empty()) return;
    m_exitRun = true;
    RunExitSequence();
  }
  std::vector<wxDialog*> m_open;  // innermost last
  bool m_ending = false;
  bool m_exitRun = false;
};

// Never destroyed: wx's own list of hooks may be gone before static destructors run.
CSessionEndHook* g_sessionEndHook = nullptr;

// The running instance listens on a socket beside its lock; a second start knocks there and
// the running program brings its window to the front. Only the same user's knock counts (the
// folder is the user's own, and the peer is checked too).
std::string ShowSocketPath() { return Plat_NamedObjectDir() + "/quarlo-show.sock"; }

bool ShowSocketAddress(sockaddr_un& addr) {
  const std::string path = ShowSocketPath();
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

gboolean OnShowKnock(gint fd, GIOCondition, gpointer) {
  for (;;) {
    const int peer = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (peer < 0) break;
    ucred cred{};
    socklen_t len = sizeof cred;
    const bool own = getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
    close(peer);
    if (own && g_pSettingDlg) g_pSettingDlg->ShowFromSecondStart();
  }
  return G_SOURCE_CONTINUE;
}

// Returns the listening socket, or -1 (the program runs on, only without the knock).
int ListenForSecondStarts() {
  sockaddr_un addr;
  if (!ShowSocketAddress(addr)) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  unlink(addr.sun_path);  // a dead owner's; the lock is ours now
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || chmod(addr.sun_path, 0600) != 0 ||
      listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void KnockOnRunningInstance() {
  sockaddr_un addr;
  if (!ShowSocketAddress(addr)) return;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  close(fd);
}

gboolean OnSignalPipe(gint, GIOCondition, gpointer) {
  char buffer[16];
  while (read(g_signalRead, buffer, sizeof buffer) > 0) {
  }
  if (g_sessionEndHook) g_sessionEndHook->EndSession();
  return G_SOURCE_CONTINUE;
}

}  // namespace

bool CQuarloApp::EnsureAppDataFiles() { return UiConfig::EnsureAppDataFiles(); }

bool CQuarloApp::OnInit() {
  signal(SIGPIPE, SIG_IGN);
  wxInitAllImageHandlers();
  SetAppName("Quarlo");
  SetAppDisplayName("Quarlo");
  try {
    return InitInstance();
  } catch (...) {
    return false;
  }
}

bool CQuarloApp::InitInstance() {
  bool exists = false;
  m_mutex = Plat_CreateNamedMutex(kSingleInstanceMutex, exists);
  if (exists) {
    // Another instance runs: its window comes to the front, and this one says so once and leaves.
    KnockOnRunningInstance();
    if (ILanguages* lang = CLanguages::GetInstance()) {
      DiyMessageBox(lang, lang->GetText("MESSAGEBOX", "MSGBOX_ONEMORESTART"), L"Quarlo", kMessageBoxOk);
      lang->Release();
    }
    return false;
  }
  // The per-user key the installer would make: later checks open it rather than create it.
  Reg_CreateKey(RegRoot::CurrentUser, "SOFTWARE\\Quarlo");
  EnsureAppDataFiles();
  m_uiData = desktop::CUIData::GetInstance();
  SetExitOnFrameDelete(false);
  // Before the main window starts: its start-up (service, dialogs, banner) can take seconds,
  // and a SIGTERM meanwhile must end the program through its exit, not kill it.
  WatchSignals();
  m_showSocket = ListenForSecondStarts();
  if (m_showSocket >= 0) m_showWatch = g_unix_fd_add(m_showSocket, G_IO_IN, &OnShowKnock, nullptr);
  auto* main = new CSettingDlg(m_uiData);
  SetTopWindow(main);
  main->Initialize();
  return true;
}

void CQuarloApp::WatchSignals() {
  if (!g_sessionEndHook) g_sessionEndHook = new CSessionEndHook;
  g_sessionEndHook->Register();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  g_signalRead = fds[0];
  g_signalWrite = fds[1];
  m_signalPipe[0] = fds[0];
  m_signalPipe[1] = fds[1];
  m_signalWatch = g_unix_fd_add(g_signalRead, G_IO_IN, &OnSignalPipe, this);
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
}

int CQuarloApp::OnExit() { return ExitInstance(); }

int CQuarloApp::ExitInstance() {
  // The main window destroys itself through wx's pending-delete list, which the base OnExit
  // would empty only after the settings object below is released: its destructor still uses it.
  DeletePendingObjects();
  if (m_signalWatch) g_source_remove(m_signalWatch);
  if (m_showWatch) g_source_remove(m_showWatch);
  m_showWatch = 0;
  if (m_showSocket >= 0) {
    close(m_showSocket);
    unlink(ShowSocketPath().c_str());  // still ours: the lock is released only below
  }
  m_showSocket = -1;
  if (g_sessionEndHook) g_sessionEndHook->Unregister();
  signal(SIGTERM, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  g_signalWrite = -1;
  g_signalRead = -1;
  for (int& fd : m_signalPipe) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  if (m_uiData) m_uiData->Release();
  m_uiData = nullptr;
  if (m_mutex >= 0) Plat_CloseNamedMutex(m_mutex);
  m_mutex = -1;
  UiConfig::DeleteInstance();
  return wxApp::OnExit();
}
