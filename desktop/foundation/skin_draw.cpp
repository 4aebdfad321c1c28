/*
 * Provides off-screen painting for skinned controls, draws picture resources (whole or as
 * stretched nine-piece frames), and lays out, wraps, ellipsizes and measures text. A SkinCanvas
 * starts from the parent's backdrop at the window's pixel scale, takes drawing in logical units
 * through a scaled graphics context, and is copied to the window's DC by PaintOn as the last step.
 * DrawTextInRect splits or wraps text, cuts lines that do not fit in height, ellipsizes each line
 * to the width and aligns the lines. All measuring goes through a width callback, so the same
 * rules serve any font or context.
 */
#include "desktop/foundation/skin_draw.h"

#include <wx/dcmemory.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "desktop/foundation/skin_image.h"

wxBitmap ParentBackdrop(wxWindow* child, double scale) {
  const wxSize size = child->GetClientSize();
  // Zero-sized windows are treated as 1x1 so the bitmap is always valid.
  const int w = std::max(1, size.x), h = std::max(1, size.y);
  wxWindow* parent = child->GetParent();
  // A parent that can supply its own painted pixels gives the exact piece behind the child;
  // otherwise the parent's plain background colour is used, or white with no parent.
  if (auto* dialog = dynamic_cast<IBackdropSource*>(parent)) {
    const wxBitmap part = dialog->BackdropPixels(wxRect(child->GetPosition(), wxSize(w, h)), scale);
    if (part.IsOk()) return part;
  }
  // The bitmap is in device pixels: a 100x20 control at scale 2 gets 200x40.
  wxBitmap bmp(static_cast<int>(w * scale), static_cast<int>(h * scale), 32);
  wxMemoryDC dc(bmp);
  dc.SetBackground(wxBrush(parent ? parent->GetBackgroundColour() : *wxWHITE));
  dc.Clear();
  dc.SelectObject(wxNullBitmap);
  return bmp;
}

SkinCanvas::SkinCanvas(wxWindow* control, bool keepBackdrop)
    : m_control(control), m_scale(SkinScale(control)), m_bitmap(ParentBackdrop(control, m_scale)) {
  // The untouched backdrop is copied before any drawing, so BackdropColour reads the parent's
  // pixels and not the control's own.
  if (keepBackdrop) m_backdrop = m_bitmap.ConvertToImage();
  m_dc = std::make_unique<wxMemoryDC>(m_bitmap);
  m_gc.reset(wxGraphicsContext::Create(*m_dc));
  // Scaling lets callers draw in logical units on the device-pixel bitmap.
  m_gc->Scale(m_scale, m_scale);
}

SkinCanvas::~SkinCanvas() = default;

wxColour SkinCanvas::BackdropColour(int x, int y) const {
  if (!m_backdrop.IsOk()) return *wxWHITE;
  // Logical coordinates become backdrop pixels, clamped to the image so points outside the control
  // read the nearest edge.
  const int px = std::clamp(static_cast<int>(x * m_scale), 0, m_backdrop.GetWidth() - 1);
  const int py = std::clamp(static_cast<int>(y * m_scale), 0, m_backdrop.GetHeight() - 1);
  return wxColour(m_backdrop.GetRed(px, py), m_backdrop.GetGreen(px, py), m_backdrop.GetBlue(px, py));
}

void SkinCanvas::PaintOn(wxDC& dc) {
  // The context and DC are released first so that all drawing reaches m_bitmap before it is
  // copied. After this call the canvas cannot be drawn on again.
  m_gc.reset();
  m_dc->SelectObject(wxNullBitmap);
  const wxSize size = m_control->GetClientSize();
  std::unique_ptr<wxGraphicsContext> out(wxGraphicsContext::CreateFromUnknownDC(dc));
  if (out) {
    // The bitmap is drawn at the logical client size, so a 2x bitmap fills the same area as a 1x
    // one.
    out->DrawBitmap(m_bitmap, 0, 0, std::max(1, size.x), std::max(1, size.y));
  } else {
    dc.DrawBitmap(m_bitmap, 0, 0);
  }
}

bool DrawSkinPicture(wxGraphicsContext& gc, double scale, int id, double x, double y,
                     wxSize* natural) {
  wxImage image, base;
  if (!LoadImageResource(base, id, 1) || !LoadImageResource(image, id, scale)) return false;
  // The picture is drawn at its 1x size whatever the resolution loaded, so 2x pictures only add
  // detail.
  gc.DrawBitmap(wxBitmap(image, 32), x, y, base.GetWidth(), base.GetHeight());
  if (natural) *natural = base.GetSize();
  return true;
}

bool DrawSkinPictureSized(wxGraphicsContext& gc, double scale, int id, const wxRect& rect, int edge) {
  wxImage image, base;
  if (!LoadImageResource(base, id, 1) || !LoadImageResource(image, id, scale)) return false;
  // A rectangle matching the picture's 1x size is drawn in one piece.
  if (rect.GetSize() == base.GetSize()) {
    gc.DrawBitmap(wxBitmap(image, 32), rect.x, rect.y, rect.width, rect.height);
    return true;
  }
  // Nine pieces: corners as they are, edges and middle stretched.
  const int bw = base.GetWidth(), bh = base.GetHeight();
  // Edges are capped below half the picture: a 7 px wide picture with edge 4 gets ex = 3.
  const int ex = std::min(edge, (bw - 1) / 2), ey = std::min(edge, (bh - 1) / 2);
  // f maps 1x coordinates into the loaded image: a 60 px wide 2x image of a 30 px picture gives 2.
  const double f = static_cast<double>(image.GetWidth()) / bw;
  const int xs[4] = {0, ex, bw - ex, bw};
  const int ys[4] = {0, ey, bh - ey, bh};
  // Corners shrink when the target is narrower than two edges: a 6 px wide target with ex = 4 gets
  // 3 px corners.
  const int ex2 = std::min(ex, rect.width / 2), ey2 = std::min(ey, rect.height / 2);
  const int xd[4] = {rect.x, rect.x + ex2, rect.x + rect.width - ex2, rect.x + rect.width};
  const int yd[4] = {rect.y, rect.y + ey2, rect.y + rect.height - ey2, rect.y + rect.height};
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      const int sw = xs[col + 1] - xs[col], sh = ys[row + 1] - ys[row];
      const int dw = xd[col + 1] - xd[col], dh = yd[row + 1] - yd[row];
      // Pieces of zero size, such as a middle column when the corners take the whole width, are
      // skipped.
      if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) continue;
      const wxRect src(static_cast<int>(xs[col] * f), static_cast<int>(ys[row] * f),
                       std::max(1, static_cast<int>(sw * f)), std::max(1, static_cast<int>(sh * f)));
      gc.DrawBitmap(wxBitmap(image.GetSubImage(src), 32), xd[col], yd[row], dw, dh);
    }
  }
  return true;
}

namespace {

// text's first head and last tail characters around an ellipsis, as wide as fits width: the
// tail is kept whole when it fits; else the two shrink together.
wxString EllipsizeMiddle(const wxString& text, size_t tail, double width,
                         const std::function<double(const wxString&)>& measure) {
  // The middle case first tries to keep the whole tail and binary-searches the longest head that
  // fits with it. When even the ellipsis and the tail are too wide, head and tail shrink together.
  const wxString dots = wxString::FromUTF8("\xE2\x80\xA6");
  const size_t length = text.length();
  if (tail > 0 && tail < length && measure(dots + text.Right(tail)) <= width) {
    size_t lo = 0, hi = length - tail;
    while (lo < hi) {
      const size_t mid = (lo + hi + 1) / 2;
      if (measure(text.Left(mid) + dots + text.Right(tail)) <= width) lo = mid;
      else hi = mid - 1;
    }
    return text.Left(lo) + dots + text.Right(tail);
  }
  size_t lo = 0, hi = length;
  while (lo < hi) {
    const size_t mid = (lo + hi + 1) / 2;
    // mid characters are split with the extra one going to the head: mid = 5 keeps 3 from the
    // start and 2 from the end.
    if (measure(text.Left((mid + 1) / 2) + dots + text.Right(mid / 2)) <= width) lo = mid;
    else hi = mid - 1;
  }
  return text.Left((lo + 1) / 2) + dots + text.Right(lo / 2);
}

}  // namespace

wxString EllipsizeText(const wxString& text, double width,
                       const std::function<double(const wxString&)>& measure, EllipsisAt where) {
  // Text that already fits is returned unchanged.
  if (measure(text) <= width) return text;
  const wxString dots = wxString::FromUTF8("\xE2\x80\xA6");
  if (where == EllipsisAt::Middle) {
    // The last name with its separator ("/Quarlo"); a trailing separator belongs to it.
    size_t end = text.length();
    while (end > 1 && (text[end - 1] == '/' || text[end - 1] == '\\')) --end;
    size_t start = end;
    while (start > 0 && text[start - 1] != '/' && text[start - 1] != '\\') --start;
    // Example: "/home/me/Quarlo" stops start at 9, so tail = 15 - 8 = 7, which keeps "/Quarlo".
    // With no separator tail is 0, and the head and tail shrink evenly.
    const size_t tail = start > 0 ? text.length() - (start - 1) : 0;
    return EllipsizeMiddle(text, tail, width, measure);
  }
  // The longest start that fits with the ellipsis; a partial word is trimmed back to a blank
  // when one is near, so the text ends on a whole word where it can.
  size_t lo = 0, hi = text.length();
  while (lo < hi) {
    const size_t mid = (lo + hi + 1) / 2;
    if (measure(text.Left(mid) + dots) <= width) lo = mid;
    else hi = mid - 1;
  }
  wxString head = text.Left(lo);
  const int blank = head.Find(' ', true);
  // Example: "hello wonderful" fits as "hello won"; the blank at 5 is 4 characters back and the
  // cut falls inside a word, so the head becomes "hello".
  if (blank > 0 && lo < text.length() && text[lo] != ' ' && head.length() - static_cast<size_t>(blank) < 8)
    head = head.Left(static_cast<size_t>(blank));
  head.Trim(true);
  return head + dots;
}

namespace {

// The full stops, commas and closing brackets of Chinese text.
bool ClosesALine(wxUniChar c) {
  static const wxString kClosing = wxString::FromUTF8("。，、；：？！）」』》〉】”’");
  return kClosing.Find(c) != wxNOT_FOUND;
}

}  // namespace

std::vector<wxString> WrapText(const wxString& text, double width,
                               const std::function<double(const wxString&)>& measure) {
  std::vector<wxString> lines;
  // Each newline starts a separate paragraph, and every paragraph gives at least one line, even
  // when empty.
  const wxArrayString paragraphs = wxSplit(text, '\n', '\0');
  for (const wxString& para : paragraphs) {
    wxString line;
    size_t i = 0;
    while (i < para.length()) {
      // The next piece: a word with its following blank, or one character that is not Latin.
      size_t j = i;
      // Runs of code points below 0x2E80 wrap as words, and each higher character is a piece of
      // its own.
      if (para[i] < 0x2E80) {
        while (j < para.length() && para[j] != ' ' && para[j] < 0x2E80) ++j;
        while (j < para.length() && para[j] == ' ') ++j;
        if (j == i) ++j;
      } else {
        ++j;
      }
      // Closing punctuation never starts a line: it goes with what it closes.
      while (j < para.length() && ClosesALine(para[j])) ++j;
      const wxString piece = para.Mid(i, j - i);
      // A piece that would overflow a non-empty line ends that line, with trailing blanks trimmed.
      if (!line.empty() && measure(line + piece) > width) {
        lines.push_back(line.Trim(true));
        line.clear();
      }
      // A piece wider than the line on its own is broken by characters.
      if (line.empty() && measure(piece) > width && piece.length() > 1) {
        size_t k = 0;
        while (k < piece.length()) {
          wxString chunk;
          // Each chunk takes at least one character even when that character alone is too wide, so
          // the loop always advances.
          while (k < piece.length() && (chunk.empty() || measure(chunk + piece[k]) <= width)) {
            chunk += piece[k];
            ++k;
          }
          if (k < piece.length()) {
            lines.push_back(chunk);
          } else {
            // The final chunk stays open as the current line so following pieces can join it.
            line = chunk;
          }
        }
      } else {
        line += piece;
      }
      i = j;
    }
    lines.push_back(line.Trim(true));
  }
  return lines;
}

void DrawTextInRect(wxGraphicsContext& gc, const wxString& text, const wxRect2DDouble& rect,
                    const TextFormat& format) {
  auto measure = [&gc](const wxString& s) {
    double w = 0, h = 0;
    gc.GetTextExtent(s, &w, &h);
    return w;
  };
  std::vector<wxString> lines;
  if (format.wrap) {
    lines = WrapText(text, rect.m_width, measure);
  } else {
    for (const wxString& l : wxSplit(text, '\n', '\0')) lines.push_back(l);
  }
  double lineHeight = 0, unused = 0;
  gc.GetTextExtent("Ag", &unused, &lineHeight);
  // Lines below the rectangle are left out; the last one shown says so.
  if (lineHeight > 0 && lines.size() > 1) {
    // Example: a 21 px high rectangle with 15 px lines gives (21 + 1) / 15 = 1 line; at least one
    // line is always kept.
    const size_t fit = std::max<size_t>(1, static_cast<size_t>((rect.m_height + 1) / lineHeight));
    if (fit < lines.size()) {
      lines.resize(fit);
      // An ellipsis is added to the last kept line and then fitted to the width, so the cut is
      // shown even when that line was short.
      lines.back() = EllipsizeText(lines.back() + wxString::FromUTF8("\xE2\x80\xA6"), rect.m_width, measure);
    }
  }
  // Every line, wrapped or not, is cut to the width.
  for (wxString& line : lines) line = EllipsizeText(line, rect.m_width, measure);
  const double total = lineHeight * static_cast<double>(lines.size());
  double y = rect.m_y;
  // Example: one 15 px line in a 21 px rectangle is centred at y + 3.
  if (format.vertical == TextAlign::Center) y += (rect.m_height - total) / 2;
  if (format.vertical == TextAlign::Far) y += rect.m_height - total;
  // The clip is applied between PushState and PopState, so it ends with this call.
  gc.PushState();
  gc.Clip(rect.m_x, rect.m_y, rect.m_width, rect.m_height);
  for (const wxString& line : lines) {
    const double w = measure(line);
    double x = rect.m_x;
    if (format.horizontal == TextAlign::Center) x += (rect.m_width - w) / 2;
    if (format.horizontal == TextAlign::Far) x += rect.m_width - w;
    // Positions are floored to whole pixels.
    gc.DrawText(line, std::floor(x), std::floor(y));
    y += lineHeight;
  }
  gc.PopState();
}

wxSize MeasureText(const wxString& text, const wxFont& font) {
  // A 1x1 bitmap exists only to get a graphics context for measuring.
  wxBitmap bmp(1, 1, 32);
  wxMemoryDC dc(bmp);
  std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(dc));
  if (!gc) return wxSize(0, 0);
  // An invalid font is measured as the normal font.
  gc->SetFont(font.IsOk() ? font : *wxNORMAL_FONT, *wxBLACK);
  double maxW = 0, lineH = 0, unused = 0;
  gc->GetTextExtent("Ag", &unused, &lineH);
  const wxArrayString lines = wxSplit(text, '\n', '\0');
  for (const wxString& l : lines) {
    double w = 0, h = 0;
    gc->GetTextExtent(l, &w, &h);
    maxW = std::max(maxW, w);
  }
  return wxSize(static_cast<int>(maxW), static_cast<int>(lineH * static_cast<double>(lines.size())));
}
