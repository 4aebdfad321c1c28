/*
 * Parses and checks the two registration forms and writes the JSON answer. ReadFormFields splits a
 * urlencoded body on '&', decodes each value and keeps only the wanted names, refusing repeats.
 * ParseRegisterForm and ParseBrowserRegisterForm then check that the fields are present and test
 * each one in a fixed order, returning the first refusal status with its reason in why.
 * ProgramRegisterBody turns a checked browser form back into the program's form, so the same
 * ParseRegisterForm runs on both kinds of form.
 */
#include "central/site/site_form.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <vector>

#include "common/email_address.h"

namespace {

// ASCII ranges only, so the result does not depend on the locale as isalnum would.
bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Returns -1 for any byte that is not a hex digit; FormDecode treats that as a broken escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded value; false on a broken escape or a NUL byte.
bool FormDecode(const std::string& in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%') {
      // A '%' needs two more bytes, so i + 2 must still be inside the text: "a%4" (size 3, '%' at
      // 1) gives 3 >= 3 and fails.
      if (i + 2 >= in.size()) return false;
      const int hi = HexValue(in[i + 1]);
      const int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%41" gives 4 * 16 + 1 = 65, 'A'; the two digits are then skipped.
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Refused whether the NUL was literal or came from "%00", so a decoded value never holds '\0'.
    if (c == '\0') return false;
    out.push_back(c);
  }
  return true;
}

// Empty pieces are kept: "a&&b" gives "a", "", "b", and an empty string gives one empty part.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

// Only 'A' to 'Z' change, so bytes of UTF-8 sequences pass untouched.
std::string LowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool IsRegistrableEmail(const std::string& email) {
  return email.size() <= kRegisterEmailMax && IsEmailAddress(email);
}

bool IsPcPasswordText(const std::string& text) {
  if (text.size() != kPcPasswordTextLen) return false;
  for (char c : text)
    if (!IsAlnum(c) && c != '.' && c != '/') return false;
  return true;
}

namespace {

// Reads a urlencoded form's fields named in `wanted` (each at most once; other names are passed
// over) into `fields`. kRegMalformed with `why` for a bad or repeated field, else 0.
int ReadFormFields(const std::string& body, std::initializer_list<const char*> wanted,
                   std::map<std::string, std::string>& fields, std::string& why) {
  fields.clear();
  // The size cap is tested before any splitting, so an oversized body costs no work.
  if (body.empty() || body.size() > kRegisterBodyMax) {
    why = body.empty() ? "empty form" : "form too long";
    return kRegMalformed;
  }
  for (const std::string& pair : Split(body, '&')) {
    const size_t eq = pair.find('=');
    if (eq == std::string::npos) {
      // Also covers a trailing '&', whose last piece is empty.
      if (pair.empty()) continue;  // "a=1&&b=2"
      why = "a form field without '='";
      return kRegMalformed;
    }
    const std::string key = pair.substr(0, eq);
    std::string value;
    // Values are decoded before the name filter, so a broken escape in an unwanted field still
    // refuses the whole form.
    if (!FormDecode(pair.substr(eq + 1), value)) {
      why = "a broken %-escape in the form";
      return kRegMalformed;
    }
    if (std::find_if(wanted.begin(), wanted.end(), [&](const char* w) { return key == w; }) ==
        wanted.end())
      continue;
    // emplace fails on a name already stored. Names are compared raw, not decoded, so "Em%61il" is
    // not Email.
    if (!fields.emplace(key, value).second) {
      why = "field " + key + " given twice";
      return kRegMalformed;
    }
  }
  return 0;
}

}  // namespace

int ParseRegisterForm(const std::string& body, RegisterForm& out, std::string& why) {
  out = RegisterForm{};
  std::map<std::string, std::string> fields;
  if (ReadFormFields(body, {"Email", "Password", "Check"}, fields, why) != 0) return kRegMalformed;
  const bool haveEmail = fields.count("Email") != 0, havePassword = fields.count("Password") != 0,
             haveCheck = fields.count("Check") != 0;
  // operator[] would insert an empty value, so presence is taken first. A field given but empty
  // counts as present and fails later checks instead.
  const std::string email = fields["Email"], password = fields["Password"], check = fields["Check"];
  if (!haveEmail || !havePassword || !haveCheck) {
    why = "the form needs Email, Password and Check";
    return kRegMalformed;
  }
  // The token is tested before the address, so a foreign form gets kRegBadCheck whatever its other
  // fields hold.
  if (check != kRegisterCheckToken) {
    why = "wrong check token";
    return kRegBadCheck;
  }
  if (!IsRegistrableEmail(email)) {
    why = "not a valid e-mail address";
    return kRegBadEmail;
  }
  if (!IsPcPasswordText(password)) {
    why = "the password is not a 22-character MD5-crypt text";
    return kRegBadPassword;
  }
  out.email = email;
  out.password = password;
  why.clear();
  return 0;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  // unsigned char keeps bytes of 0x80 and above (UTF-8) out of the c < 0x20 branch, so they are
  // copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

std::string RegisterAnswer(int status, const std::string& message) {
  return "{\"status\":" + std::to_string(status) + ",\"message\":" + JsonString(message) + "}\n";
}

namespace {

bool HasForbiddenChar(const std::string& text) {
  // Any one of these characters anywhere makes the text refused.
  return text.find_first_of("';\"=`*%$^&<>{}[]") != std::string::npos;
}

bool IsPrintableAscii(const std::string& text) {
  // 0x21 to 0x7E leaves out the blank, DEL and every non-ASCII byte.
  for (unsigned char c : text)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

// Bytes outside the form's plain alphabet as %XX, blanks as '+'.
std::string FormEncode(const std::string& text) {
  // Letters, digits and ". - _ @" stay plain; every other byte becomes %XX, so "x+y@z" gives
  // "x%2By@z", which FormDecode reads back as it was.
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
        c == '-' || c == '_' || c == '@') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

int ParseBrowserRegisterForm(const std::string& body, BrowserRegisterForm& out, std::string& why) {
  out = BrowserRegisterForm{};
  std::map<std::string, std::string> fields;
  if (ReadFormFields(body, {"Email", "Password", "Repeat", "Accept"}, fields, why) != 0)
    return kRegMalformed;
  const bool haveEmail = fields.count("Email") != 0, havePassword = fields.count("Password") != 0,
             haveRepeat = fields.count("Repeat") != 0, accepted = fields.count("Accept") != 0;
  const std::string email = fields["Email"], password = fields["Password"], repeat = fields["Repeat"];
  if (!haveEmail || !havePassword || !haveRepeat) {
    why = "the form needs Email, Password and Repeat";
    return kRegMalformed;
  }
  if (HasForbiddenChar(email) || !IsRegistrableEmail(email)) {
    why = "not a valid e-mail address of at most 31 characters";
    return kRegBadEmail;
  }
  // Lengths are in bytes. Because printable ASCII is one byte per character, 6 to 16 bytes is 6 to
  // 16 characters.
  if (password.size() < 6 || password.size() > 16 || !IsPrintableAscii(password) || HasForbiddenChar(password)) {
    why = "the password must have 6 to 16 letters, digits or signs";
    return kRegBadPassword;
  }
  // Only reached once the password itself passes, so a bad password reports kRegBadPassword even
  // when the repeat differs too.
  if (password != repeat) {
    why = "the two passwords differ";
    return kRegPasswordMismatch;
  }
  if (!accepted) {
    why = "the licence terms were not accepted";
    return kRegNotAccepted;
  }
  out.email = email;
  out.password = password;
  why.clear();
  return 0;
}

std::string ProgramRegisterBody(const std::string& email, const std::string& pcText) {
  // The crypt text's '/' goes out as %2F. The token is appended as it stands and then compared
  // unchanged by ParseRegisterForm.
  return "Email=" + FormEncode(email) + "&Password=" + FormEncode(pcText) + "&Check=" + kRegisterCheckToken;
}
