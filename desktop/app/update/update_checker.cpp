/*
 * Checks the operator's update page, downloads and proves a package, and installs it through an
 * elevated helper. A check runs as a background task: CheckUpdate fetches the page, CompareAndAct
 * weighs the versions, AskUser waits on m_wake for the main thread's answer, and DownloadUpdate
 * retries DownloadOnce before waiting again for SetEvent. A verified package is recorded in the
 * g_pending* globals under g_pendingLock, which the install side (CheckUpdateInstallable,
 * InstallPendingUpdateEnding, InstallPendingUpdate) reads, checks again and clears when the proof
 * fails. Stop sets m_shutdown and Answer::Shutdown so every wait ends before the task is joined.
 */
#include "desktop/app/update/update_checker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "desktop/app/site/site_http.h"
#include "desktop/app/update/update_dlg.h"
#include "desktop/app/update/update_info.h"
#include "desktop/foundation/diy_message_box.h"
#include "desktop/foundation/languages.h"
#include "desktop/foundation/sys_utils.h"
#include "platform/registry.h"
#include "platform/files.h"
#include "platform/run_command.h"
#include "platform/update_install.h"
#include "platform/update_signature.h"

namespace {

constexpr char kUpdatePagePath[] = "/quarlo/update-pc.html";
constexpr size_t kMaxPageBytes = 64 * 1024;
// Each DownloadUpdate run makes at most this many DownloadOnce attempts; a Refused or Verified try
// ends the loop sooner.
constexpr int kDownloadTries = 5;
constexpr char kPackageName[] = "Quarlo.deb";
constexpr char kSignatureSuffix[] = ".sig";
constexpr char kVersionFileName[] = "QuarloUpdateVerSion.ini";

// One lock for the three pending values below, so a reader never sees a package from one download
// paired with another download's digest or signature.
std::mutex g_pendingLock;
std::string g_pendingPackage;  // guarded by g_pendingLock
std::string g_pendingMd5;
std::string g_pendingSignature;  // path of the package's signature file

// The error_code overload keeps a missing file or a failed removal from throwing; callers go on
// either way.
void RemoveQuietly(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

HttpResult FetchUpdateInfo(UpdateInfo& info, long timeoutMs, const std::atomic<bool>* cancel) {
  const HttpReply reply = HttpGet(SiteUrl(kUpdatePagePath), timeoutMs, kMaxPageBytes, cancel);
  if (reply.result != HttpResult::Ok) return reply.result;
  // A transfer can succeed with a 404 or 500 status; only a 200 body goes to ParseReply.
  if (reply.code != 200) return HttpResult::Failed;  // an error page is no answer either
  info.ParseReply(reply.body);
  return HttpResult::Ok;
}

int DownloadToFile(const std::string& url, const std::string& path, uint64_t size, long stallSeconds,
                   const std::atomic<bool>* cancel) {
  // O_EXCL below refuses any existing name, a leftover file or a link alike, so the old file is
  // removed first and a name that is still there afterwards makes the call fail.
  RemoveQuietly(path);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  uint64_t written = 0;
  const HttpReply reply = HttpDownloadToFd(url, fd, size, stallSeconds, written, cancel);
  // All three must hold: for a size of 1000, a transfer that ends at 999 bytes with status 200
  // still gives -1.
  bool ok = reply.result == HttpResult::Ok && reply.code == 200 && written == size;
  // fsync before success, so a package reported as complete has reached the disk before it is
  // hashed and renamed.
  if (ok && fsync(fd) != 0) ok = false;
  if (close(fd) != 0) ok = false;
  return ok ? 0 : -1;
}

bool IsUpdateNoticeWanted() {
  // Without the key the user has never chosen, so the notice is shown.
  if (Reg_OpenKey(RegRoot::CurrentUser, kQuarloKey, false) != kRegOk) return true;
  uint32_t value = 0;
  // A failed read leaves value at 0, which also means ask; only a stored non-zero value (the
  // notice's "never show" box) skips the question.
  Reg_GetDword(RegRoot::CurrentUser, kQuarloKey, "UpdateNotice", value);
  return value == 0;
}

UpdateChecker::UpdateChecker() : UpdateChecker(Options{}) {}

UpdateChecker::UpdateChecker(Options options) : m_options(std::move(options)) {
  // Defaults are filled in here, so every later path and the notice can rely on a folder and a
  // notice function.
  if (m_options.folder.empty()) m_options.folder = GetAppDataDir();
  if (!m_options.runNotice) m_options.runNotice = &RunUpdateNotice;
}

UpdateChecker::~UpdateChecker() { Stop(); }

void UpdateChecker::SetCallback(IUpdateCallback* callback) { m_callback = callback; }

// m_mode is atomic: a request while a check runs changes only this, and CheckUpdate reads it again
// when the page fails.
void UpdateChecker::SetManual(bool manual) { m_mode = manual ? 0 : 1; }

int UpdateCheckThread(UpdateChecker* checker) {
  checker->CheckUpdate(checker->m_mode);
  // Cleared under m_lock after the check returns, so StartCheck does not start a second check
  // while this one runs.
  std::lock_guard<std::mutex> done(checker->m_lock);
  checker->m_checkRunning = false;
  return 0;
}

void UpdateChecker::StartCheck() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // Checked and set in one locked step, so two quick requests start one check; after Stop
    // nothing starts.
    if (m_shutdown || m_checkRunning) return;
    m_checkRunning = true;
  }
  m_tasks.Run([this](const std::atomic<bool>&) { UpdateCheckThread(this); });
}

bool UpdateChecker::CheckRunning() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_checkRunning;
}

std::string UpdateChecker::RemoteVersion() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_remoteVersion;
}

std::string UpdateChecker::PackagePath() const { return m_options.folder + "/" + kPackageName; }

std::string UpdateChecker::SignaturePath() const { return PackagePath() + kSignatureSuffix; }

std::string UpdateChecker::VersionFilePath() const {
  return m_options.folder + "/" + kVersionFileName;
}

void UpdateChecker::ShowUpdateNotice() {
  std::string version;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // Without a waiting AskUser there is nothing to answer; the notice is not shown at all.
    if (!m_waitingForAnswer) return;  // a late report: nobody waits
    version = m_remoteVersion;
  }
  bool update = false;
  // The notice runs with m_lock released, because it is a modal dialog and AskUser must keep the
  // lock free for Stop.
  if (m_options.runNotice) update = m_options.runNotice(version);
  std::lock_guard<std::mutex> guard(m_lock);
  // Only a Pending answer is replaced: a Shutdown that Stop set while the notice was open stays
  // and keeps the download from starting.
  if (m_answer == Answer::Pending) m_answer = update ? Answer::Update : Answer::Cancel;
  m_wake.notify_all();
}

void UpdateChecker::SetEvent() {
  std::lock_guard<std::mutex> guard(m_lock);
  // A call while DownloadUpdate is not waiting sets nothing, so a stray call cannot release a
  // later wait in advance.
  if (m_waitingForRecord) m_recorded = true;
  m_wake.notify_all();
}

void UpdateChecker::ShowNoUpdate() {
  ILanguages* l = CLanguages::Instance();
  if (!l) return;
  DiyMessageBox(l, l->GetText("MESSAGEBOX", "MSGBOX_NOUPDATE"), l->GetText("MESSAGEBOX", "MSGBOX_UPDATETITLE"),
                kMessageBoxOk);
}

void UpdateChecker::ShowNoAnswer() {
  ILanguages* l = CLanguages::Instance();
  if (!l) return;
  DiyMessageBox(l, l->GetText("MESSAGEBOX", "MSGBOX_UPDATE_NOANSWER"), l->GetText("MESSAGEBOX", "MSGBOX_UPDATETITLE"),
                kMessageBoxOk);
}

void UpdateChecker::Stop() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_shutdown = true;
    // Shutdown releases the wait in AskUser, and m_shutdown the wait in DownloadUpdate, before
    // m_tasks.Stop joins the thread that is blocked in them.
    m_answer = Answer::Shutdown;
    m_wake.notify_all();
  }
  m_tasks.Stop();  // raises the transfer's cancel flag and joins
  std::lock_guard<std::mutex> guard(m_lock);
  m_checkRunning = false;  // also a check that was dropped before it began
}

int UpdateChecker::CheckUpdate(int mode) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // A check queued before Stop but run after it does nothing.
    if (m_shutdown) return 0;
  }
  UpdateInfo info;
  const HttpResult fetched = FetchUpdateInfo(info, m_options.pageTimeoutMs, &m_tasks.CancelFlag());
  // Only the page itself counts. A check the user asked for hears that the site gave no
  // answer (after the page's time-out at most); the automatic one ends silently.
  if (fetched != HttpResult::Ok) {
    IUpdateCallback* callback = m_callback;
    // (also when the user asked while the automatic check was waiting for the site)
    const bool asked = mode == 0 || m_mode == 0;
    // A cancelled fetch comes from Stop, so no message is shown while the program ends.
    if (asked && callback && fetched != HttpResult::Cancelled) callback->OnUpdateCheckFailed();
    return 0;
  }
  // A page that lacks any of the four fields offers no update, and nothing is said.
  if (info.down.empty() || info.version.empty() || info.size.empty() || info.md5.empty()) return 0;
  if (!info.Valid()) {
    std::fprintf(stderr, "the update page names a version, size, digest or address of no use.\n");
    return 0;
  }
  return CompareAndAct(info, mode);
}

int UpdateChecker::CompareAndAct(const UpdateInfo& info, int mode) {
  IUpdateCallback* callback = m_callback;
  const std::string own = OwnVersion();
  // An equal version means the put-off file, if any, names the running version and is of no use,
  // so it is removed.
  if (own == info.version) {
    RemoveQuietly(VersionFilePath());
    if (mode == 0 && callback) callback->OnNoUpdate();
    return 0;
  }
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // Stored before the newer-version test, so ShowUpdateNotice and AskUser find the offered
    // version.
    m_remoteVersion = info.version;
  }
  // A different but not newer version (the site behind the program) is treated as no update.
  if (!IsNewerVersion(own, info.version)) {
    if (mode == 0 && callback) callback->OnNoUpdate();
    return 0;
  }
  // Only the operator's signature proves a package: a page that names none offers nothing.
  if (info.sig.empty()) {
    std::fprintf(stderr, "Quarlo: update %s not offered: the update page names no signature.\n",
                 info.version.c_str());
    return 0;
  }
  // When the user chose not to be asked, the package is downloaded without AskUser.
  if (IsUpdateNoticeWanted()) {
    // "Later" holds for that version until the user asks for a check.
    if (mode != 0 && PutOffVersion() == info.version) return 0;
    if (!AskUser()) return 0;
  }
  return DownloadUpdate(info);
}

bool UpdateChecker::AskUser() {
  IUpdateCallback* callback = m_callback;
  // The callback is read once into a local, because m_callback can change on another thread.
  if (!callback) return false;  // nobody to ask: no download without a yes
  std::unique_lock<std::mutex> lock(m_lock);
  if (m_shutdown) return false;
  m_answer = Answer::Pending;
  m_waitingForAnswer = true;
  // The lock is released around OnNewVersion so the main thread can take it in ShowUpdateNotice or
  // Stop.
  lock.unlock();
  callback->OnNewVersion();
  lock.lock();
  // Pending ends only with Update, Cancel or Shutdown; only Update leads to a download.
  m_wake.wait(lock, [this] { return m_answer != Answer::Pending; });
  m_waitingForAnswer = false;
  const Answer answer = m_answer;
  const std::string version = m_remoteVersion;
  lock.unlock();
  // Cancel ("Later") writes the version file; a Shutdown leaves it as it was.
  if (answer == Answer::Cancel) {
    std::error_code ec;
    std::filesystem::create_directories(m_options.folder, ec);
    Plat_WriteFileAtomically(VersionFilePath(), version + "\n");
  }
  return answer == Answer::Update;
}

std::string UpdateChecker::PutOffVersion() const {
  // The first line of the file, or empty when there is no file.
  std::ifstream in(VersionFilePath());
  std::string version;
  std::getline(in, version);
  return version;
}

UpdateChecker::Try UpdateChecker::DownloadOnce(const UpdateInfo& info) {
  const std::string final = PackagePath();
  const std::string part = final + ".part";
  // The signature first: it is small, and without it the package is of no use.
  const HttpReply sigReply =
      HttpGet(info.sig, m_options.pageTimeoutMs, kMaxUpdateSignatureBytes, &m_tasks.CancelFlag());
  // A signature that is too large, missing (404) or empty will not change on another try, so these
  // refuse the package; any other failure is a Failed try.
  if (sigReply.result == HttpResult::TooLarge || sigReply.code == 404 ||
      (sigReply.result == HttpResult::Ok && sigReply.code == 200 && sigReply.body.empty())) {
    std::fprintf(stderr, "Quarlo: update %s not offered: no signature at %s.\n", info.version.c_str(),
                 info.sig.c_str());
    return Try::Refused;
  }
  if (sigReply.result != HttpResult::Ok || sigReply.code != 200) return Try::Failed;
  const std::string& signature = sigReply.body;
  std::error_code ec;
  std::filesystem::create_directories(m_options.folder, ec);
  // The package goes to a ".part" name, so the final name only ever holds a package that passed
  // both checks.
  bool ok = DownloadToFile(info.down, part, info.SizeBytes(), m_options.stallSeconds, &m_tasks.CancelFlag()) == 0;
  if (ok) ok = VerifyFileMd5(info.md5, part);
  if (!ok) {
    RemoveQuietly(part);
    return Try::Failed;  // a broken transfer: the next try may do better
  }
  std::string why;
  if (!VerifyUpdateSignatureFile(part, signature, why)) {
    std::fprintf(stderr, "Quarlo: update %s not offered: %s (package %s, signature %s).\n",
                 info.version.c_str(), why.c_str(), info.down.c_str(), info.sig.c_str());
    RemoveQuietly(part);
    return Try::Refused;
  }
  // The signature is written first, so when the package appears under its final name its signature
  // is already beside it.
  if (!Plat_WriteFileAtomically(SignaturePath(), signature) ||
      std::rename(part.c_str(), final.c_str()) != 0) {
    RemoveQuietly(part);
    return Try::Failed;
  }
  // What was renamed is what gets installed: check the file under its final name again.
  if (!VerifyFileMd5(info.md5, final) || !VerifyUpdateSignatureFile(final, signature, why)) {
    std::fprintf(stderr, "Quarlo: update %s not offered: the package changed after its check.\n",
                 info.version.c_str());
    RemoveQuietly(final);
    return Try::Failed;
  }
  return Try::Verified;
}

int UpdateChecker::DownloadUpdate(const UpdateInfo& info) {
  bool verified = false;
  // The cancel flag is read before each attempt, so Stop ends the loop without starting another
  // transfer.
  for (int attempt = 0; attempt < kDownloadTries && !m_tasks.CancelFlag(); ++attempt) {
    const Try t = DownloadOnce(info);
    // Refused means the operator did not sign this package; retrying would download the same
    // thing.
    if (t == Try::Refused) break;
    if (t == Try::Verified) {
      verified = true;
      break;
    }
  }
  if (!verified) return 0;
  {
    // Set only after Verified, so the install side sees only a checked package.
    std::lock_guard<std::mutex> guard(g_pendingLock);
    g_pendingPackage = PackagePath();
    g_pendingMd5 = info.md5;
    g_pendingSignature = SignaturePath();
  }
  // The downloaded version is recorded so ShowUpdateDlgIfInstalled can tell after a restart
  // whether that version is now the running one.
  if (Reg_OpenKey(RegRoot::CurrentUser, kQuarloKey, true) == kRegOk)
    Reg_SetString(RegRoot::CurrentUser, kQuarloKey, kUpdateVersionValue, info.version);
  IUpdateCallback* callback = m_callback;
  // Without a callback the package stays pending but nobody is asked to install it; the check
  // still counts as a download.
  if (!callback) return 1;
  std::unique_lock<std::mutex> lock(m_lock);
  if (m_shutdown) return 1;
  m_recorded = false;
  m_waitingForRecord = true;
  lock.unlock();
  callback->OnUpdateDownloaded();
  lock.lock();
  // Waits for SetEvent from the window or for Stop; OnInstallUpdate follows only the former.
  m_wake.wait(lock, [this] { return m_recorded || m_shutdown; });
  m_waitingForRecord = false;
  const bool install = !m_shutdown;
  lock.unlock();
  if (install) callback->OnInstallUpdate();
  return 1;
}

std::string PendingUpdatePackage() {
  std::lock_guard<std::mutex> guard(g_pendingLock);
  return g_pendingPackage;
}

std::string UpdateInstallHelper() {
  // pkexec runs the helper as root: the package's own copy, which only root can change, is
  // taken over the per-user copy beside the program (a build tree, or `make run`'s base).
  const std::string installed = "/usr/lib/quarlo/bin/quarlo_update_install";
  struct stat st {};
  std::string why;
  // lstat keeps a link at that path from counting; the file must be a plain file owned by root,
  // writable neither by group nor others, in folders that Plat_AncestorsAreSafe accepts.
  if (lstat(installed.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
      (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
      Plat_AncestorsAreSafe(installed.substr(0, installed.rfind('/')), why))
    return installed;
  // Otherwise the helper next to the running program is used.
  return GetModuleDir() + "/quarlo_update_install";
}

namespace {

// pkexec's own exit codes: the user dismissed the prompt, or was not authorized.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

// The elevation helper's path: $QUARLO_ELEVATE_CMD when set (tests), else pkexec from PATH.
// "" when there is none; root without pkexec runs the install step itself.
std::string ElevationHelper(bool& direct) {
  direct = false;
  const char* setting = std::getenv("QUARLO_ELEVATE_CMD");
  // A set but empty variable counts as unset.
  const std::string name = setting && *setting ? setting : "pkexec";
  // A name with a slash is taken as a path and used only when it can be executed.
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  // Without PATH, for example, "/usr/bin:/bin" makes the loop try "/usr/bin/pkexec" and then
  // "/bin/pkexec".
  std::string dirs = path && *path ? path : "/usr/bin:/bin";
  // The condition "start <= size" also visits the entry after a trailing colon; empty entries, as
  // in "a::b", are skipped by the test below.
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + name;
      struct stat st {};
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    start = end + 1;
  }
  // Only root without an override runs the helper itself; a named override that is missing gives
  // "" with direct false.
  if (!(setting && *setting) && Plat_IsElevated()) direct = true;
  return "";
}

struct Pending {
  std::string package, md5, signaturePath;
};

Pending TakePending() {
  std::lock_guard<std::mutex> guard(g_pendingLock);
  return {g_pendingPackage, g_pendingMd5, g_pendingSignature};
}

// A package that failed its proof is of no use: it goes, and nothing is pending any more.
void DropPending(const Pending& p) {
  RemoveQuietly(p.package);
  RemoveQuietly(p.signaturePath);
  std::lock_guard<std::mutex> guard(g_pendingLock);
  // Cleared only when the globals still name the package that failed, so newer pending values are
  // not lost.
  if (g_pendingPackage == p.package) {
    g_pendingPackage.clear();
    g_pendingMd5.clear();
    g_pendingSignature.clear();
  }
}

bool PendingStillHolds(const Pending& p) {
  std::string signature, why;
  // Each part reads the files anew: a package or signature changed since the download fails here.
  return VerifyFileMd5(p.md5, p.package) && ReadUpdateSignature(p.signaturePath, signature, why) &&
         VerifyUpdateSignatureFile(p.package, signature, why);
}

}  // namespace

std::vector<std::string> InstallCommand(const std::string& helper, const std::string& package,
                                        const std::string& signature) {
  bool direct = false;
  const std::string elevate = ElevationHelper(direct);
  // Running as root: no prompt, the helper is the first argument.
  if (direct) return {helper, package, signature};
  const char* setting = std::getenv("QUARLO_ELEVATE_CMD");
  // With no helper found, the bare name is put first anyway, for example {"pkexec", helper,
  // package, signature}.
  return {!elevate.empty() ? elevate : (setting && *setting ? setting : "pkexec"), helper, package, signature};
}

// The cheap tests come first; hashing the package and checking its signature is the last step.
InstallEnding CheckUpdateInstallable(const std::string& helper) {
  const Pending p = TakePending();
  if (p.package.empty()) return InstallEnding::NothingPending;
  if (!IsUserInAdministrators()) return InstallEnding::NotAllowed;
  bool direct = false;
  // The install is possible with a found elevation helper or as root without one.
  if (ElevationHelper(direct).empty() && !direct) return InstallEnding::NoElevation;
  if (access(helper.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "Quarlo: the update cannot be installed: %s is missing.\n", helper.c_str());
    return InstallEnding::Failed;
  }
  if (!PendingStillHolds(p)) {
    std::fprintf(stderr, "Quarlo: the update %s is not installed: it changed after its check.\n",
                 p.package.c_str());
    DropPending(p);
    return InstallEnding::SignatureRefused;
  }
  return InstallEnding::Installed;
}

namespace {
// Atomic: set on the thread that ends the install and read by main() after the program has ended.
std::atomic<bool> g_startAgainAfterExit{false};
}  // namespace

void SetStartAgainAfterExit(bool again) { g_startAgainAfterExit.store(again); }
bool StartAgainAfterExit() { return g_startAgainAfterExit.load(); }

InstallEnding InstallPendingUpdateEnding(const std::string& helper) {
  const InstallEnding before = CheckUpdateInstallable(helper);
  if (before != InstallEnding::Installed) return before;
  // Taken before the install, so a refusal below drops exactly the package that was offered to the
  // helper.
  const Pending p = TakePending();
  // InstallPendingUpdate checks the package once more and returns -1 when it ran nothing, which
  // ends up as Failed below.
  const int rc = InstallPendingUpdate(helper);
  switch (rc) {
    case 0: return InstallEnding::Installed;
    case kPkexecDismissed:
    case kPkexecNotAuthorized: return InstallEnding::Declined;
    // The helper refused the signature on its own copy, so the local files go and nothing stays
    // pending.
    case kUpdateInstallBadSignature:
      DropPending(p);
      return InstallEnding::SignatureRefused;
    default: return InstallEnding::Failed;
  }
}

const char* InstallEndingMessageKey(InstallEnding ending) {
  switch (ending) {
    case InstallEnding::Installed: return nullptr;
    case InstallEnding::NothingPending: return "MSGBOX_UPDATE_NOT_INSTALLED";
    case InstallEnding::NotAllowed: return "MSGBOX_UPDATE_NOT_ALLOWED";
    case InstallEnding::NoElevation: return "MSGBOX_UPDATE_NO_ELEVATION";
    case InstallEnding::Declined: return "MSGBOX_UPDATE_DECLINED";
    case InstallEnding::SignatureRefused: return "MSGBOX_UPDATE_BAD_SIGNATURE";
    case InstallEnding::Failed: return "MSGBOX_UPDATE_NOT_INSTALLED";
  }
  // Reached only for a value outside the listed ones.
  return "MSGBOX_UPDATE_NOT_INSTALLED";
}

int InstallPendingUpdate(const std::string& helper) {
  std::string package, md5, signaturePath;
  {
    std::lock_guard<std::mutex> guard(g_pendingLock);
    package = g_pendingPackage;
    md5 = g_pendingMd5;
    signaturePath = g_pendingSignature;
  }
  // -1 without a package or for a user who cannot gain administrator rights, before any prompt.
  if (package.empty() || !IsUserInAdministrators()) return -1;
  // Asked here only to spare the user a prompt for a package that changed: the elevated step
  // checks its own copy, whatever happens to this file meanwhile.
  std::string signature, why;
  if (!VerifyFileMd5(md5, package) || !ReadUpdateSignature(signaturePath, signature, why) ||
      !VerifyUpdateSignatureFile(package, signature, why)) {
    std::fprintf(stderr, "Quarlo: the update %s is not installed: it changed after its check.\n",
                 package.c_str());
    return -1;
  }
  // The user answers the helper's prompt: wait as long as it takes (six hours at most).
  const RunResult r = Plat_RunCapture(InstallCommand(helper, package, signaturePath), 6 * 3600 * 1000);
  // A command that could not start counts as nothing run.
  if (!r.started) return -1;
  if (r.exitStatus != 0)
    std::fprintf(stderr, "Quarlo: the update install ended with %d: %s\n", r.exitStatus,
                 r.output.c_str());
  return r.exitStatus;
}
