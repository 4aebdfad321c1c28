/*
 * Builds the text the central server's web site serves: it checks and writes the update file that
 * announces the desktop package, turns it into JSON for the update and release-notes answers, and
 * renders HTML pages in the languages "cn", "en" and "tw". Browser pages (register, password,
 * questions, download) come from BrowserTexts through Page; the program's pages under /quarlo/ and
 * /book come from PageTexts through LanguagePage. Both kinds fill "%x" placeholders with Fill and
 * escape every outside value with HtmlEscape. Download pages take the parsed UpdateFileInfo as
 * `current`, and a null pointer gives the no-package text. BrowserPage falls back to English for
 * an unknown language, while ProgramPage answers it with an empty string.
 */
#include "central/site/site_content.h"

#include <cstdlib>
#include <initializer_list>
#include <sstream>
#include <utility>

#include "central/site/site_form.h"

namespace {

// True only for 1 to maxLen ASCII digits, with no sign or spaces, so an empty string fails. With
// maxLen 5, "65536" passes here and is refused by the caller's range check.
bool IsDigits(const std::string& s, size_t maxLen) {
  if (s.empty() || s.size() > maxLen) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Either letter case passes here; ParseUpdateFile lowers the accepted MD5 afterwards.
bool IsHex32(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// An absolute web URL that goes into a JSON string unchanged apart from "\/".
bool IsPlainUrl(const std::string& url) {
  // The whole URL is capped at 1024 bytes.
  if (url.size() > 1024) return false;
  // compare(0, n, ...) on a shorter string compares what there is and does not throw, so "http"
  // simply fails both tests.
  const bool https = url.compare(0, 8, "https://") == 0;
  if (!https && url.compare(0, 7, "http://") != 0) return false;
  if (url.size() <= (https ? 8u : 7u)) return false;
  // Refuses space, control bytes and every byte above 0x7E. Bytes from 0x80 up are caught by the
  // first test if char is signed and by the second if it is unsigned. Quotes, backslash and angle
  // brackets are refused too, so the URL needs no changes inside a JSON string.
  for (char c : url)
    if (c <= 0x20 || c > 0x7E || c == '"' || c == '\\' || c == '<' || c == '>') return false;
  return true;
}

// Strips spaces, tabs and carriage returns at both ends. The '\r' case lets files with CRLF
// endings parse, since getline leaves that byte in place.
std::string Trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
  return s.substr(a, b - a);
}

// Every page fits a phone's width: the device's width, margins, long words and commands wrap.
const char kViewport[] = "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
// Shared by both page families; the overflow-wrap and break-all rules keep long addresses and
// commands inside a phone's width.
const char kStyle[] =
    "<style>body{font-family:sans-serif;margin:2em auto;padding:0 1em;max-width:40em;color:#333;"
    "line-height:1.45;overflow-wrap:break-word}"
    "h1{color:#1d4fae;font-size:1.6em}code{background:#eee;padding:0 .3em;word-break:break-all}"
    "form{display:flex;flex-direction:column;gap:.9em;margin:1.2em 0}"
    "label{display:flex;flex-direction:column;gap:.3em}"
    "label.check{flex-direction:row;align-items:flex-start;gap:.5em}"
    "input[type=email],input[type=password]{font-size:1em;padding:.5em;border:1px solid #aaa;"
    "border-radius:4px;max-width:100%;box-sizing:border-box}"
    "button{font-size:1em;padding:.6em 1.2em;background:#1d4fae;color:#fff;border:0;"
    "border-radius:4px;align-self:flex-start}"
    ".err{color:#b00020}.ok{color:#186a1e}.nav{margin-top:2em}</style>";

}  // namespace

bool IsFourPartVersion(const std::string& text) {
  int parts = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    // Without a further dot, the rest of the text is the last part.
    const std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // Five digits at most, so atol cannot overflow before the 65535 test.
    if (!IsDigits(part, 5) || std::atol(part.c_str()) > 65535) return false;
    ++parts;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

// Reads "key=value" lines and skips blank lines and lines starting with '#'. Whitespace around key
// and value is trimmed. A failure returns false with a message in `why`, and `out` may then keep
// values stored before the failing line.
bool ParseUpdateFile(const std::string& text, UpdateFileInfo& out, std::string& why) {
  out = UpdateFileInfo{};
  if (text.size() > kSiteTextFileMax) {
    why = "the update file is too long";
    return false;
  }
  // The four the page needs, then the optional signature address.
  constexpr int kKeys = 5, kRequired = 4;
  // The three arrays run in parallel. The first kRequired entries are the required keys, and index
  // 4 is the optional sig, which the checks below address as seen[4].
  bool seen[kKeys] = {false, false, false, false, false};
  std::string* slots[kKeys] = {&out.version, &out.down, &out.md5, &out.size, &out.sig};
  const char* keys[kKeys] = {"version", "down", "md5", "size", "sig"};
  std::istringstream in(text);
  std::string line;
  // Counts every line, blank and comment ones included, so a message's line number matches the
  // line in the file.
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    const std::string where = "line " + std::to_string(number) + ": ";
    if (eq == std::string::npos) {
      why = where + "no '='";
      return false;
    }
    const std::string key = Trim(line.substr(0, eq));
    const std::string value = Trim(line.substr(eq + 1));
    int k = 0;
    while (k < kKeys && key != keys[k]) ++k;
    if (k == kKeys) {
      why = where + "unknown key \"" + key + "\"";
      return false;
    }
    // A repeated key is an error even when both lines give the same value.
    if (seen[k]) {
      why = where + key + " given twice";
      return false;
    }
    seen[k] = true;
    *slots[k] = value;
  }
  // Reports the first missing key in the order version, down, md5, size.
  for (int k = 0; k < kRequired; ++k)
    if (!seen[k]) {
      why = std::string("no ") + keys[k] + "=";
      return false;
    }
  // Checks run in order and only the first failure is reported. Size allows up to 15 digits. A
  // "sig=" line with an empty value counts as seen and fails the URL check.
  if (!IsFourPartVersion(out.version)) why = "version is not four numbers";
  else if (!IsPlainUrl(out.down)) why = "down is not an http:// or https:// URL";
  else if (!IsHex32(out.md5)) why = "md5 is not 32 hexadecimal digits";
  else if (!IsDigits(out.size, 15)) why = "size is not a number of bytes";
  else if (seen[4] && !IsPlainUrl(out.sig)) why = "sig is not an http:// or https:// URL";
  else {
    // Stored lowercase, so the file written back and the pages show one form of the digest.
    out.md5 = LowerAscii(out.md5);
    why.clear();
    return true;
  }
  return false;
}

// Writes the layout ParseUpdateFile reads: a '#' line it skips, the four required keys, then sig
// only when it is non-empty. Text made from accepted info parses back to the same values.
std::string UpdateFileText(const UpdateFileInfo& info) {
  return "# The desktop program's update: what /quarlo/update-pc.html announces.\n"
         "version=" + info.version + "\ndown=" + info.down + "\nmd5=" + info.md5 +
         "\nsize=" + info.size + "\n" + (info.sig.empty() ? "" : "sig=" + info.sig + "\n");
}

// A JSON object with the update file's keys; "sig" is left out when empty.
std::string UpdatePageBody(const UpdateFileInfo& info) {
  return "{\"version\":" + JsonString(info.version) + ",\"down\":" + JsonString(info.down) +
         ",\"md5\":" + JsonString(info.md5) + ",\"size\":" + JsonString(info.size) +
         (info.sig.empty() ? "" : ",\"sig\":" + JsonString(info.sig)) + "}";
}

// Nests the notes under "data", and "version" appears only when non-empty. For example, version ""
// with notes "x" gives {"data":{"text":"x"}}.
std::string ReleaseNotesBody(const std::string& version, const std::string& notes) {
  std::string data = "{";
  if (!version.empty()) data += "\"version\":" + JsonString(version) + ",";
  data += "\"text\":" + JsonString(notes) + "}";
  return "{\"data\":" + data + "}";
}

// Echoes a known code and returns empty for anything else; the page builders treat empty as
// English.
std::string SiteLanguage(const std::string& value) {
  if (value == "cn" || value == "en" || value == "tw") return value;
  return "";
}

// Allows only letters, digits and . _ + ~ -, so a name can never hold '/'. The rule against a
// leading dot also refuses ".", ".." and dot-names. Names are limited to 128 bytes.
bool IsServedFileName(const std::string& name) {
  if (name.empty() || name.size() > 128 || name[0] == '.') return false;
  for (char c : name) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                    c == '.' || c == '_' || c == '+' || c == '~' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Covers both quote kinds, so the result can go into element text and into attribute values quoted
// either way.
std::string HtmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// A full-window gradient holding one line of text; any language other than cn and tw gets the
// English line. overflow:hidden keeps scroll bars away.
std::string BannerPage(const std::string& lang) {
  std::string line;
  if (lang == "cn") line = "Quarlo：在手机上随时查看电脑里的照片、音乐和文件。";
  else if (lang == "tw") line = "Quarlo：在手機上隨時查看電腦裡的照片、音樂和檔案。";
  else line = "Quarlo: the photos, music and files of your PC, on your phone.";
  return std::string("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">") + kViewport +
         "<title>Quarlo</title>"
         "<style>html,body{margin:0;height:100%;overflow:hidden}"
         "body{background:linear-gradient(#2f6fd6,#1d4fae);color:#fff;font-family:sans-serif;"
         "display:flex;align-items:center;justify-content:center;text-align:center}"
         "p{margin:0 1em;font-size:15px}</style></head><body><p>" +
         HtmlEscape(line) + "</p></body></html>\n";
}

namespace {

// One language's texts of the browser pages.
struct BrowserTexts {
  // The texts are HTML fragments placed unescaped; only values put in by Fill pass through
  // HtmlEscape.
  const char* htmlLang;
  const char* download;
  const char* registerNav;
  const char* passwordNav;
  const char* questions;
  const char* registerTitle;
  const char* registerIntro;
  const char* email;
  const char* password;
  const char* repeat;
  const char* accept;  // %l: the licence link
  const char* licence;
  const char* submit;
  const char* created;  // %e: the address
  const char* exists;
  const char* timeLimit;
  const char* badEmail;
  const char* badPassword;
  const char* mismatch;
  const char* notAccepted;
  const char* failed;
  const char* passwordTitle;
  const char* passwordBody;  // %c: the operator's command
  const char* faqBody;
  const char* downloadTitle;
  const char* downloadBody;  // %v version, %d link, %s size, %m MD5, %f file name
  const char* downloadNone;
};

// Positional initialisation: each table lists its texts in the field order of BrowserTexts. A new
// field needs its text at the same place in all three tables, or later texts shift into the wrong
// fields.
const BrowserTexts kBrowserEnglish = {
    "en", "Download", "Register", "Password", "Questions",
    "Create an account",
    "<p>One account serves the Quarlo program on your PC and the phone app.</p>",
    "E-mail", "Password (6 to 16 letters, digits or signs)", "Repeat password",
    "I accept the %l", "licence terms", "Register",
    "<p class=\"ok\">Your account <b>%e</b> is ready. Log in with it in the Quarlo program on your "
    "PC and in the phone app.</p>",
    "This e-mail address already has an account.",
    "Too many registrations. Please try again later.",
    "This is not a valid e-mail address (at most 31 characters).",
    "The password must have 6 to 16 letters, digits or signs (not ' ; \" = ` * % $ ^ &amp; &lt; &gt; { } [ ]).",
    "The two passwords differ.",
    "Please accept the licence terms first.",
    "The account could not be made. Please try again later.",
    "Change your password",
    "<p>Passwords are changed by the operator of this server. Ask them; they set the new one "
    "with %c. Then log in again in the Quarlo program with the new password.</p>",
    "<h2>My phone does not see my PC</h2><p>The PC must be on and the Quarlo program signed in "
    "with the account your phone uses.</p>\n<h2>Which folders can a phone reach?</h2><p>Only the "
    "folders you share in the Quarlo program.</p>\n<h2>How do updates arrive?</h2><p>The program "
    "asks this site for a newer version when it starts and downloads the package with its "
    "signature. It installs the package when you leave the program, and only when the signature "
    "holds under the key built into the program.</p>",
    "Download Quarlo",
    "<p>The current version is <b>%v</b>: <a href=\"%d\">the Debian package</a> (%s bytes, MD5 "
    "<code>%m</code>).</p>\n<p>Install it with <code>sudo apt-get install ./%f</code>.</p>",
    "<p>No package has been published here yet.</p>",
};

const BrowserTexts kBrowserSimplified = {
    "zh-CN", "下载", "注册", "密码", "帮助",
    "注册新账号",
    "<p>同一个账号可用于电脑上的 Quarlo 程序和手机客户端。</p>",
    "电子邮件", "密码（6 到 16 个字母、数字或符号）", "确认密码",
    "我已阅读并同意%l", "用户协议", "注册",
    "<p class=\"ok\">账号 <b>%e</b> 已创建。请用它登录电脑上的 Quarlo 程序和手机客户端。</p>",
    "该电子邮件地址已注册。",
    "注册次数过多，请稍后再试。",
    "电子邮件地址无效（最多 31 个字符）。",
    "密码须为 6 到 16 个字母、数字或符号（不能含 ' ; \" = ` * % $ ^ &amp; &lt; &gt; { } [ ]）。",
    "两次输入的密码不一致。",
    "请先同意用户协议。",
    "暂时无法创建账号，请稍后再试。",
    "修改密码",
    "<p>本服务器的密码由其管理员修改。请联系管理员，管理员用 %c 设置新密码。"
    "然后在 Quarlo 程序中用新密码重新登录。</p>",
    "<h2>手机找不到电脑</h2><p>电脑须开机，并且 Quarlo 程序已用手机所用的账号登录。</p>\n"
    "<h2>手机能访问哪些文件夹？</h2><p>只有你在 Quarlo 程序中共享的文件夹。</p>\n"
    "<h2>程序如何更新？</h2><p>程序启动时向本站查询新版本，并下载安装包及其签名。"
    "你退出程序时才安装，而且只在签名与程序内置的密钥相符时安装。</p>",
    "下载 Quarlo",
    "<p>当前版本 <b>%v</b>：<a href=\"%d\">Debian 安装包</a>（%s 字节，MD5 <code>%m</code>）。</p>\n"
    "<p>安装命令：<code>sudo apt-get install ./%f</code>。</p>",
    "<p>这里还没有发布安装包。</p>",
};

const BrowserTexts kBrowserTraditional = {
    "zh-TW", "下載", "註冊", "密碼", "說明",
    "註冊新帳號",
    "<p>同一個帳號可用於電腦上的 Quarlo 程式和手機程式。</p>",
    "電子郵件", "密碼（6 到 16 個字母、數字或符號）", "確認密碼",
    "我已閱讀並同意%l", "使用者條款", "註冊",
    "<p class=\"ok\">帳號 <b>%e</b> 已建立。請用它登入電腦上的 Quarlo 程式和手機程式。</p>",
    "此電子郵件地址已註冊。",
    "註冊次數過多，請稍後再試。",
    "電子郵件地址無效（最多 31 個字元）。",
    "密碼須為 6 到 16 個字母、數字或符號（不能含 ' ; \" = ` * % $ ^ &amp; &lt; &gt; { } [ ]）。",
    "兩次輸入的密碼不一致。",
    "請先同意使用者條款。",
    "暫時無法建立帳號，請稍後再試。",
    "變更密碼",
    "<p>本伺服器的密碼由其管理員變更。請聯絡管理員，管理員用 %c 設定新密碼。"
    "然後在 Quarlo 程式中用新密碼重新登入。</p>",
    "<h2>手機找不到電腦</h2><p>電腦須開機，並且 Quarlo 程式已用手機所用的帳號登入。</p>\n"
    "<h2>手機能存取哪些資料夾？</h2><p>只有你在 Quarlo 程式中共用的資料夾。</p>\n"
    "<h2>程式如何更新？</h2><p>程式啟動時向本站查詢新版本，並下載安裝套件及其簽章。"
    "你結束程式時才安裝，而且只在簽章與程式內建的金鑰相符時安裝。</p>",
    "下載 Quarlo",
    "<p>目前版本 <b>%v</b>：<a href=\"%d\">Debian 安裝套件</a>（%s 位元組，MD5 <code>%m</code>）。</p>\n"
    "<p>安裝指令：<code>sudo apt-get install ./%f</code>。</p>",
    "<p>這裡還沒有發佈安裝套件。</p>",
};

// Any code other than cn and tw, empty included, gives the English texts.
const BrowserTexts& BrowserTextsFor(const std::string& lang) {
  return lang == "cn" ? kBrowserSimplified : lang == "tw" ? kBrowserTraditional : kBrowserEnglish;
}

// Already HTML, so Fill puts it in unescaped.
const char kOperatorCommand[] = "<code>QuarloCentral --data DIR account passwd you@example.com</code>";

// Declared ahead because Page's callers use Fill before its definition in the later
// unnamed-namespace block; both blocks are the same namespace, so the two declarations match.
std::string Fill(const std::string& text, std::initializer_list<std::pair<char, std::string>> values);

// A browser page in a language: its links keep the language.
std::string Page(const BrowserTexts& t, const std::string& lang, const std::string& title,
                 const std::string& body) {
  // Every navigation link carries "?L=" with the language, so moving between pages keeps it.
  const std::string q = "?L=" + lang;
  return std::string("<!DOCTYPE html>\n<html lang=\"") + t.htmlLang + "\"><head><meta charset=\"utf-8\">" +
         kViewport + "<title>" + title + "</title>" + kStyle + "</head><body>\n<h1>" + title + "</h1>\n" +
         body + "\n<p class=\"nav\"><a href=\"/download.html" + q + "\">" + t.download +
         "</a> &middot; <a href=\"/register.html" + q + "\">" + t.registerNav +
         "</a> &middot; <a href=\"/changepwd.html" + q + "\">" + t.passwordNav +
         "</a> &middot; <a href=\"/faq.html" + q + "\">" + t.questions + "</a></p>\n</body></html>\n";
}

}  // namespace

// `t` picks the texts, and `l` turns an unknown language into "en" so that links carry a known
// code. Any path not listed returns an empty string.
std::string BrowserPage(const std::string& path, const std::string& lang, const UpdateFileInfo* current) {
  const BrowserTexts& t = BrowserTextsFor(lang);
  const std::string l = SiteLanguage(lang).empty() ? "en" : lang;
  // Status 0 with no address gives the empty form.
  if (path == "/register.html") return RegisterPage(l, 0, "");
  if (path == "/changepwd.html") return Page(t, l, t.passwordTitle, Fill(t.passwordBody, {{'c', kOperatorCommand}}));
  if (path == "/faq.html") return Page(t, l, t.questions, t.faqBody);
  if (path == "/download.html") {
    std::string body = t.downloadNone;
    // Without a current update, the page shows the no-package text.
    if (current) {
      body = Fill(t.downloadBody, {{'v', HtmlEscape(current->version)},
                                   {'d', HtmlEscape(current->down)},
                                   {'s', HtmlEscape(current->size)},
                                   {'m', HtmlEscape(current->md5)},
                                   {'f', HtmlEscape(current->down.substr(current->down.rfind('/') + 1))}});
    }
    return Page(t, l, t.downloadTitle, body);
  }
  return "";
}

// Status 0 gives a plain form. kRegCreated gives only the success text, with no form. Every other
// known code shows its message above the form, and any unlisted non-zero status shows the generic
// failure. The typed address is put back into the form escaped, and passwords never are.
std::string RegisterPage(const std::string& lang, int status, const std::string& email) {
  const BrowserTexts& t = BrowserTextsFor(lang);
  const std::string l = SiteLanguage(lang).empty() ? "en" : lang;
  std::string said;
  switch (status) {
    case 0: break;
    case kRegCreated: return Page(t, l, t.registerTitle, Fill(t.created, {{'e', HtmlEscape(email)}}));
    case kRegExists: said = t.exists; break;
    case kRegTimeLimit: said = t.timeLimit; break;
    case kRegBadEmail: said = t.badEmail; break;
    case kRegBadPassword: said = t.badPassword; break;
    case kRegPasswordMismatch: said = t.mismatch; break;
    case kRegNotAccepted: said = t.notAccepted; break;
    default: said = t.failed; break;
  }
  // Points at the program's licence page, which ProgramPage serves under the same language code.
  const std::string licence = std::string("<a href=\"/quarlo/license.html?L=") + l + "\">" + t.licence + "</a>";
  std::string body = t.registerIntro;
  if (!said.empty()) body += "\n<p class=\"err\" role=\"alert\">" + said + "</p>";
  // The length limits match the messages (at most 31 for the address, 6 to 16 for passwords) but
  // only the browser enforces them here.
  body += std::string("\n<form method=\"post\" action=\"/register.html?L=") + l + "\">" +
          "<label>" + t.email + "<input type=\"email\" name=\"Email\" maxlength=\"31\" required value=\"" +
          HtmlEscape(email) + "\" autocomplete=\"email\"></label>" +
          "<label>" + t.password + "<input type=\"password\" name=\"Password\" minlength=\"6\" maxlength=\"16\" "
          "required autocomplete=\"new-password\"></label>" +
          "<label>" + t.repeat + "<input type=\"password\" name=\"Repeat\" minlength=\"6\" maxlength=\"16\" "
          "required autocomplete=\"new-password\"></label>" +
          "<label class=\"check\"><input type=\"checkbox\" name=\"Accept\" value=\"1\"> " +
          Fill(t.accept, {{'l', licence}}) + "</label>" +
          "<button type=\"submit\">" + t.submit + "</button></form>";
  return Page(t, l, t.registerTitle, body);
}

namespace {

// One language's texts of the program's pages.
struct PageTexts {
  // Same layout rule as BrowserTexts: the tables below fill these fields by position.
  const char* htmlLang;
  const char* home;
  const char* homeBody;
  const char* download;
  const char* downloadBody;
  const char* pcHeading;
  const char* pcPackage;  // version, link, size and MD5 go between its parts
  const char* pcNone;
  const char* forgot;
  const char* forgotBody;
  const char* licence;
  const char* licenceBody;
  const char* feedback;
  const char* feedbackBody;
  const char* questions;
};

// The same command text as kOperatorCommand; it is HTML and goes in unescaped.
const char kPasswdCommand[] = "<code>QuarloCentral --data DIR account passwd you@example.com</code>";

// Listed in PageTexts field order; the three tables must stay aligned when a field is added.
const PageTexts kEnglish = {
    "en",
    "Quarlo",
    "<p>Quarlo shows the photos, music and files of your PC on your phone, at home or away.</p>\n"
    "<ol><li>Install the Quarlo program on your PC and log in (or register) in its log-in "
    "window.</li><li>On the program's Shares page, choose the folders your phone may see.</li>"
    "<li>Get the phone app and log in with the same account.</li></ol>",
    "Get the phone app",
    "<p>Install the Quarlo app from your phone's app store and log in with the account of your "
    "PC. The phone then finds the PC whenever both are online.</p>",
    "The program for your PC",
    "<p>Version <b>%v</b>: <a href=\"%d\">the Debian package</a> (%s bytes, MD5 <code>%m</code>).</p>",
    "<p>No package for the PC has been published here yet.</p>",
    "Forgot your password?",
    "<p>The passwords of this server are reset by its operator. Ask them for a new one; they "
    "set it with %c. Then log in again in the Quarlo program with the new password.</p>",
    "Licence terms",
    "<ul><li>The account is yours alone: do not share it, and keep your password to yourself."
    "</li><li>This server keeps your e-mail address, a hash of your password and, while your PC "
    "is logged on, its network addresses, so that your phones can find it. It keeps none of "
    "your files: they go from your PC to your phone, directly or passed on by this server.</li>"
    "<li>The operator may close an account that is misused.</li><li>The software is provided as "
    "it is, without any warranty.</li></ul>",
    "Feedback",
    "<p>Tell the operator of this server what works and what does not: what you did, what you "
    "expected and what happened instead. The log of the PC program helps: the file "
    "<code>log/Log.txt</code> in the program's folder.</p>",
    "Questions",
};

const PageTexts kSimplified = {
    "zh-CN",
    "Quarlo",
    "<p>Quarlo 让你在手机上随时查看电脑里的照片、音乐和文件，在家或外出都可以。</p>\n"
    "<ol><li>在电脑上安装 Quarlo 程序，在登录窗口中登录（或注册）。</li>"
    "<li>在程序的“共享”页中选择手机可以查看的文件夹。</li>"
    "<li>下载手机客户端，用同一个账号登录。</li></ol>",
    "下载手机客户端",
    "<p>从手机的应用商店安装 Quarlo 客户端，并用电脑上的账号登录。只要两者都在线，手机就能找到电脑。</p>",
    "电脑程序",
    "<p>当前版本 <b>%v</b>：<a href=\"%d\">Debian 安装包</a>（%s 字节，MD5 <code>%m</code>）。</p>",
    "<p>这里还没有发布电脑程序的安装包。</p>",
    "忘记密码？",
    "<p>本服务器的密码由其管理员重置。请向管理员索取新密码，管理员用 %c 设置。"
    "然后在 Quarlo 程序中用新密码重新登录。</p>",
    "用户协议",
    "<ul><li>账号只供你本人使用：请勿与他人共用，并妥善保管密码。</li>"
    "<li>本服务器保存你的电子邮件地址、密码的散列值，以及电脑登录期间的网络地址，以便手机找到电脑。"
    "服务器不保存你的任何文件：文件从电脑直接传到手机，或经本服务器转发。</li>"
    "<li>管理员可以关闭被滥用的账号。</li><li>本软件按原样提供，不附带任何担保。</li></ul>",
    "意见反馈",
    "<p>请告诉本服务器的管理员哪些功能好用、哪些有问题：你做了什么，期望什么，实际发生了什么。"
    "电脑程序的日志会有帮助：程序文件夹中的 <code>log/Log.txt</code> 文件。</p>",
    "帮助",
};

const PageTexts kTraditional = {
    "zh-TW",
    "Quarlo",
    "<p>Quarlo 讓你在手機上隨時查看電腦裡的照片、音樂和檔案，在家或外出都可以。</p>\n"
    "<ol><li>在電腦上安裝 Quarlo 程式，在登入視窗中登入（或註冊）。</li>"
    "<li>在程式的「共用」頁中選擇手機可以查看的資料夾。</li>"
    "<li>下載手機程式，用同一個帳號登入。</li></ol>",
    "下載手機程式",
    "<p>從手機的應用程式商店安裝 Quarlo 手機程式，並用電腦上的帳號登入。只要兩者都在線上，手機就能找到電腦。</p>",
    "電腦程式",
    "<p>目前版本 <b>%v</b>：<a href=\"%d\">Debian 安裝套件</a>（%s 位元組，MD5 <code>%m</code>）。</p>",
    "<p>這裡還沒有發佈電腦程式的安裝套件。</p>",
    "忘記密碼？",
    "<p>本伺服器的密碼由其管理員重設。請向管理員索取新密碼，管理員用 %c 設定。"
    "然後在 Quarlo 程式中用新密碼重新登入。</p>",
    "使用者條款",
    "<ul><li>帳號只供你本人使用：請勿與他人共用，並妥善保管密碼。</li>"
    "<li>本伺服器保存你的電子郵件地址、密碼的雜湊值，以及電腦登入期間的網路位址，以便手機找到電腦。"
    "伺服器不保存你的任何檔案：檔案從電腦直接傳到手機，或經本伺服器轉送。</li>"
    "<li>管理員可以關閉被濫用的帳號。</li><li>本軟體按原樣提供，不附帶任何擔保。</li></ul>",
    "意見回饋",
    "<p>請告訴本伺服器的管理員哪些功能好用、哪些有問題：你做了什麼，期望什麼，實際發生了什麼。"
    "電腦程式的記錄檔會有幫助：程式資料夾中的 <code>log/Log.txt</code> 檔案。</p>",
    "說明",
};

// text with each "%x" of `values` put in its place (values come escaped for HTML).
std::string Fill(const std::string& text, std::initializer_list<std::pair<char, std::string>> values) {
  // One pass over the text. A '%' followed by a listed key is replaced by that key's value and
  // both characters are consumed. Any other '%', including a final one, is copied as it is.
  // Inserted values are not scanned again, so a '%' inside a value stays literal. For example, "a
  // %v b" with v="1" gives "a 1 b", and "100%" is unchanged.
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size()) {
      bool done = false;
      for (const auto& [key, value] : values)
        if (text[i + 1] == key) {
          out += value;
          done = true;
          break;
        }
      if (done) {
        ++i;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Links lead to the /quarlo/ pages, to /faq.html (served by BrowserPage) and to /book, each
// carrying the language.
std::string LanguagePage(const PageTexts& t, const std::string& lang, const std::string& title,
                         const std::string& body) {
  const std::string q = "?L=" + lang;
  return std::string("<!DOCTYPE html>\n<html lang=\"") + t.htmlLang +
         "\"><head><meta charset=\"utf-8\">" + kViewport + "<title>" + title + "</title>" + kStyle +
         "</head><body>\n<h1>" + title + "</h1>\n" + body + "\n<p class=\"nav\"><a href=\"/quarlo/index.html" + q +
         "\">" + t.home + "</a> &middot; <a href=\"/quarlo/download.html" + q + "\">" + t.download +
         "</a> &middot; <a href=\"/faq.html" + q + "\">" + t.questions + "</a> &middot; <a href=\"/book" + q +
         "\">" + t.feedback + "</a></p>\n</body></html>\n";
}

}  // namespace

// No fallback here: an empty or unknown language returns an empty string, as does any path not
// listed below.
std::string ProgramPage(const std::string& path, const std::string& lang, const UpdateFileInfo* current) {
  const PageTexts* t = lang == "en" ? &kEnglish : lang == "cn" ? &kSimplified : lang == "tw" ? &kTraditional
                                                                                              : nullptr;
  if (!t) return "";
  if (path == "/quarlo/index.html") return LanguagePage(*t, lang, t->home, t->homeBody);
  if (path == "/quarlo/forgetpw.html") {
    return LanguagePage(*t, lang, t->forgot, Fill(t->forgotBody, {{'c', kPasswdCommand}}));
  }
  if (path == "/quarlo/license.html") return LanguagePage(*t, lang, t->licence, t->licenceBody);
  if (path == "/book") return LanguagePage(*t, lang, t->feedback, t->feedbackBody);
  if (path == "/quarlo/download.html") {
    // The phone-app text comes first, then the PC heading with either the package line or the
    // no-package text. Unlike the browser download page, there is no install command or file name.
    std::string body = std::string(t->downloadBody) + "\n<h2>" + t->pcHeading + "</h2>\n";
    if (current) {
      body += Fill(t->pcPackage, {{'v', HtmlEscape(current->version)},
                                  {'d', HtmlEscape(current->down)},
                                  {'s', HtmlEscape(current->size)},
                                  {'m', HtmlEscape(current->md5)}});
    } else {
      body += t->pcNone;
    }
    return LanguagePage(*t, lang, t->download, body);
  }
  return "";
}
