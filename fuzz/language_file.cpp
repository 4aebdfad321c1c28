// Language files are read from the program folder; a damaged or hostile one must load without
// a crash, a hang or unbounded memory.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/foundation/languages.h"
#include "desktop/foundation/sys_utils.h"

namespace {
std::string folder;
void RemoveFolder() {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}
}  // namespace

// The service is set up once per process: a fresh folder under TMPDIR (or /tmp) is made, removed
// at exit, and set as the module folder before the instance is created, so it reads its files from
// there.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ILanguages* service = nullptr;
  if (!service) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/quarlo_fuzz_lang_XXXXXX";
    folder = mkdtemp(&tmpl[0]);
    std::atexit(RemoveFolder);
    SetModuleDirOverride(folder);
    CLanguages::UseSystemLanguageOnly(true);
    service = CLanguages::GetInstance();
  }
  {
    // Each input replaces English.qvl whole; the inner scope closes the stream so the bytes are
    // written before the language loads.
    std::ofstream out(folder + "/English.qvl", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // Loads the file just written, then asks for texts, a font and HasTexts on whatever it held.
  service->SetLanguage(kLangEnglish);
  service->GetText("UI", "DIALOG_TITLE");
  service->GetTextA("MESSAGEBOX", "MSGBOX_UAC");
  if (const FontInfo* f = service->GetFont("FONT_MESSAGEBOX_BUTTON")) {
    (void)f->name.size();
  }
  service->HasTexts();
  return 0;
}
