/*
 * Holds the hotspot logic apart from the window. The system layer forwards to the platform's
 * NetworkManager calls. ApViewFor turns a query and the moment of asking into what the dialog
 * shows. The passphrase is read from the settings file, or made at random and stored there. A
 * mutex-guarded string records the profile uuid this process started, so that StopStartedHotspot
 * stops that profile only; the record is written from the dialog's workers and read elsewhere,
 * hence the lock.
 */
#include "desktop/app/hotspot/hotspot_control.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "desktop/foundation/profile_file.h"
#include "desktop/foundation/sys_utils.h"
#include "desktop/foundation/ui_config.h"

namespace {

constexpr char kPassphraseKey[] = "HotspotKey";
constexpr size_t kPassphraseChars = 12;
// No 0/O, 1/l/I: the user may have to type it on a phone.
constexpr char kAlphabet[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";

class CSystemHotspotLayer : public IHotspotLayer {
 public:
  HotspotQuery Query() override { return Plat_HotspotQuery(); }
  // The device name the platform reports is dropped; only uuid and error go back to the caller.
  HotspotStatus Start(const std::string& ssid, const std::string& passphrase, std::string& uuid,
                      std::string& error) override {
    std::string device;
    return Plat_HotspotStart(ssid, passphrase, uuid, device, error);
  }
  HotspotStatus Stop(const std::string& uuid, std::string& error) override {
    // An empty uuid would stop every profile of ours: never do that by accident.
    if (uuid.empty()) return HotspotStatus::Ok;
    return Plat_HotspotStop(uuid, error);
  }
};

std::mutex g_startedLock;
std::string g_started;  // guarded by g_startedLock

// 8 to 63 printable ASCII characters (space excluded), the WPA passphrase length range; a stored
// value outside it is replaced by a new one.
bool PassphraseUsable(const std::string& p) {
  if (p.size() < 8 || p.size() > 63) return false;
  for (char c : p)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

std::string SettingsPath() {
  return GetAppDataDir() + "/" + UiConfig::SettingsFileName();
}

}  // namespace

IHotspotLayer& SystemHotspotLayer() {
  static CSystemHotspotLayer layer;
  return layer;
}

HotspotQuery QueryWlanAdapters(IHotspotLayer& layer) { return layer.Query(); }

// Order of cases: an active profile wins at any moment; after a start with none, the unavailable
// message is always shown; only then does the status decide. Example: status Ok with deviceBusy
// gives "AP_NOWIFI" and no Start after a stop, but "AP_OK" with Start enabled when opened.
ApView ApViewFor(const HotspotQuery& query, ApMoment moment) {
  ApView v;
  if (!query.activeUuid.empty()) {
    v.picture = kApPictureOk;
    v.statusKey = "AP_STARTED";
    v.stopShown = true;
    return v;
  }
  if (moment == ApMoment::AfterStart) {
    // The start did not bring a hotspot up; the user may try again.
    v.statusKey = "AP_DEVICE_UNAVAILABLE";
    v.startEnabled = query.status == HotspotStatus::Ok;
    return v;
  }
  switch (query.status) {
    case HotspotStatus::Ok:
      if (moment == ApMoment::AfterStop && query.deviceBusy) {
        v.statusKey = "AP_NOWIFI";
        return v;
      }
      v.picture = kApPictureOk;
      v.statusKey = "AP_OK";
      v.startEnabled = true;
      return v;
    case HotspotStatus::NoNetworkManager:
      v.statusKey = "AP_OS";
      return v;
    case HotspotStatus::NoWifiAdapter:
    case HotspotStatus::Failed:
      v.statusKey = "AP_NOWLAN";
      return v;
  }
  // A status not handled above gets the default view: the not-possible picture, an empty key and
  // no button enabled.
  return v;
}

std::string MakeHotspotPassphrase() {
  std::string out;
  // 56 letters. Bytes from 224 (256 - 256 % 56) up are skipped, so each letter comes from exactly
  // four byte values.
  constexpr size_t kLetters = sizeof(kAlphabet) - 1;
  while (out.size() < kPassphraseChars) {
    unsigned char bytes[32];
    // A short or failed read is thrown away and retried; the loop ends only once 12 characters are
    // drawn.
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) continue;
    for (unsigned char b : bytes) {
      // Rejection keeps every letter equally likely.
      if (b >= 256 - (256 % kLetters)) continue;
      out += kAlphabet[b % kLetters];
      if (out.size() == kPassphraseChars) break;
    }
  }
  return out;
}

// If the write fails, the new passphrase is still returned but not kept, so the next call makes a
// different one. chmod runs only after a successful write; a failed create_directories is ignored
// and shows up as a failed write.
std::string HotspotPassphrase() {
  const std::string path = SettingsPath();
  std::string pass = ProfileGetString(path, "qv_config", kPassphraseKey, "");
  if (PassphraseUsable(pass)) return pass;
  pass = MakeHotspotPassphrase();
  std::error_code ec;
  std::filesystem::create_directories(GetAppDataDir(), ec);
  if (ProfileWriteString(path, "qv_config", kPassphraseKey, pass)) chmod(path.c_str(), 0600);
  return pass;
}

void SetStartedHotspot(const std::string& uuid) {
  std::lock_guard<std::mutex> guard(g_startedLock);
  g_started = uuid;
}

std::string StartedHotspot() {
  std::lock_guard<std::mutex> guard(g_startedLock);
  return g_started;
}

// With nothing recorded, nothing is stopped; a failed stop keeps the record.
void StopStartedHotspot(IHotspotLayer& layer) {
  const std::string uuid = StartedHotspot();
  if (uuid.empty()) return;
  std::string error;
  if (layer.Stop(uuid, error) == HotspotStatus::Ok) SetStartedHotspot("");
}
