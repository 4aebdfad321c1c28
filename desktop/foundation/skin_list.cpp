/*
 * Draws a report list of its own: a header window that paints a picture strip, column titles and
 * coloured lines and lets the user drag column edges, above a virtual list box whose rows it draws
 * cell by cell. The header holds the column titles, formats, ellipsis places and widths in
 * parallel vectors. The body reads all column geometry from the header, so a width dragged there
 * changes the rows on the next repaint, which the drag requests on the parent. The list keeps row
 * cells and row images in parallel vectors and keeps the body's item count in step with them. It
 * reports content, focus and selection changes to an accessible table helper.
 */
#include "desktop/foundation/skin_list.h"

#include <wx/dcbuffer.h>
#include <wx/graphics.h>
#include <wx/settings.h>

#include <algorithm>
#include <memory>

#include "desktop/foundation/skin_draw.h"
#include "desktop/foundation/skin_image.h"

// Left starts one pixel inside the column, Right ends one pixel short of the column's right edge,
// and Center halves the spare space. The max stops a title wider than its column from starting
// left of it: a column at 100 that is 60 wide, Right, with an 80-wide text gives 100+60-80-1 = 79,
// which is raised to 101.
int HeaderTextX(ColumnFormat format, int columnLeft, int columnWidth, int textWidth) {
  int x = columnLeft + 1;
  if (format == ColumnFormat::Right) x = columnLeft + columnWidth - textWidth - 1;
  if (format == ColumnFormat::Center) x = columnLeft + (columnWidth - textWidth) / 2;
  return std::max(x, columnLeft + 1);
}

// Mode 1 lets a column shrink to zero and mode 2 stops at 30 pixels. Any other mode returns the
// old width, so a drag changes nothing: mode 2 with wanted 12 gives 30.
int ClampColumnWidth(int resizeMode, int oldWidth, int wanted) {
  if (resizeMode == 1) return std::max(0, wanted);
  if (resizeMode == 2) return std::max(30, wanted);
  return oldWidth;
}

// The paint background style is needed by the buffered paint DC in OnPaint. The mouse handlers
// resize columns: left down on an edge picks the column and captures the mouse, motion while
// dragging sets its width, and left up or a lost capture ends the drag.
CQVHeaderCtrl::CQVHeaderCtrl(wxWindow* parent, int id) : wxWindow(parent, id) {
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  Bind(wxEVT_PAINT, &CQVHeaderCtrl::OnPaint, this);
  Bind(wxEVT_MOTION, [this](wxMouseEvent& e) {
    if (m_dragColumn >= 0 && e.Dragging()) {
      // The width is the pointer's distance from the column's left edge, so the right edge follows
      // the pointer. The parent is refreshed too because the rows below are laid out from these
      // widths.
      const int wanted = e.GetX() - ColumnLeft(m_dragColumn);
      int& width = m_widths[static_cast<size_t>(m_dragColumn)];
      width = ClampColumnWidth(m_resizeMode, width, wanted);
      Refresh(false);
      GetParent()->Refresh(false);
      return;
    }
    // No resize cursor while columns keep their widths.
    SetCursor(m_resizeMode != 0 && EdgeAt(e.GetX()) >= 0 ? wxCursor(wxCURSOR_SIZEWE) : wxNullCursor);
  });
  Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent& e) {
    // In resize mode 0 no drag starts. Capturing keeps motion events coming when the pointer
    // leaves the header in the middle of a drag.
    m_dragColumn = m_resizeMode != 0 ? EdgeAt(e.GetX()) : -1;
    if (m_dragColumn >= 0) CaptureMouse();
  });
  Bind(wxEVT_LEFT_UP, [this](wxMouseEvent&) {
    m_dragColumn = -1;
    if (HasCapture()) ReleaseMouse();
  });
  // A capture taken away ends the drag without a left-up event, so m_dragColumn must be reset here
  // too.
  Bind(wxEVT_MOUSE_CAPTURE_LOST, [this](wxMouseCaptureLostEvent&) { m_dragColumn = -1; });
}

// All four vectors grow together because every per-column accessor indexes them with the same
// number. A new column cuts long cell texts at the end.
void CQVHeaderCtrl::AddColumnInfo(const wxString& text, ColumnFormat format, int width) {
  m_texts.push_back(text);
  m_formats.push_back(format);
  m_ellipsis.push_back(EllipsisAt::End);
  m_widths.push_back(width);
  Refresh(false);
}

void CQVHeaderCtrl::SetColumnText(int column, const wxString& text) {
  if (column >= 0 && column < ColumnCount()) m_texts[static_cast<size_t>(column)] = text;
  Refresh(false);
}

// No repaint here: the ellipsis place only affects row texts, and the list's SetColumnEllipsis
// refreshes the body.
void CQVHeaderCtrl::SetEllipsis(int column, EllipsisAt where) {
  if (column >= 0 && column < ColumnCount()) m_ellipsis[static_cast<size_t>(column)] = where;
}

// Sums the widths of the columns before column. A column number past the last gives the right edge
// of the last column, which OnPaint uses for the closing separator: with widths 100 and 50, column
// 2 gives 150.
int CQVHeaderCtrl::ColumnLeft(int column) const {
  int x = 0;
  for (int c = 0; c < column && c < ColumnCount(); ++c) x += m_widths[static_cast<size_t>(c)];
  return x;
}

// Returns the first column whose right edge lies within 3 pixels of x, a 7-pixel grab zone. With
// widths 100 and 50, x = 148 gives column 1 (edge 150) and x = 104 gives -1.
int CQVHeaderCtrl::EdgeAt(int x) const {
  for (int c = 0; c < ColumnCount(); ++c) {
    const int edge = ColumnLeft(c) + m_widths[static_cast<size_t>(c)];
    if (x >= edge - 3 && x <= edge + 3) return c;
  }
  return -1;
}

// Fills the header white, stretches picture resource 391 over the full width at header height,
// draws each title clipped to its column, then draws the optional lines. Each colour left at
// kNoColour is skipped.
void CQVHeaderCtrl::OnPaint(wxPaintEvent&) {
  wxAutoBufferedPaintDC dc(this);
  const wxSize size = GetClientSize();
  dc.SetBackground(*wxWHITE_BRUSH);
  dc.Clear();
  wxImage strip;
  if (!LoadImageResource(strip, 391)) return;  // without its picture the header stays empty
  std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(dc));
  // The scaled width is kept at least 1 while the header has no width yet.
  const wxBitmap piece(strip.Scale(std::max(1, size.x), m_headerHeight), 32);
  gc->DrawBitmap(piece, 0, 0, size.x, m_headerHeight);
  const int top = 0, bottom = m_headerHeight;
  // Titles are drawn only when both a text colour and a usable font were set.
  if (m_textColour != kNoColour && m_font.IsOk()) {
    gc->SetFont(m_font, ArgbColour(static_cast<uint32_t>(m_textColour)));
    for (int c = 0; c < ColumnCount(); ++c) {
      // A title wider than its column ends in an ellipsis rather than being cut.
      const wxString text = EllipsizeText(m_texts[static_cast<size_t>(c)], ColumnWidth(c) - 4,
                                          [this](const wxString& s) { return MeasureText(s, m_font).x; });
      const wxSize t = MeasureText(text, m_font);
      const int x = HeaderTextX(m_formats[static_cast<size_t>(c)], ColumnLeft(c), ColumnWidth(c), t.x);
      gc->PushState();
      // Even a title already shortened with an ellipsis, or one that HeaderTextX pushed to column
      // left + 1, cannot paint into the next column.
      gc->Clip(ColumnLeft(c), top, ColumnWidth(c), bottom);
      gc->DrawText(text, x, (m_headerHeight - t.y) / 2);
      gc->PopState();
    }
  }
  // The 0.5 offset centres a 1-pixel pen on a pixel, so the line stays sharp instead of spreading
  // over two half-tone pixels. The colour's alpha byte is kept.
  auto line = [&gc](int64_t colour, double x1, double y1, double x2, double y2) {
    if (colour == kNoColour) return;
    gc->SetPen(wxPen(ArgbColour(static_cast<uint32_t>(colour)), 1));
    gc->StrokeLine(x1 + 0.5, y1 + 0.5, x2 + 0.5, y2 + 0.5);
  };
  line(m_leftBorder, 0, top + 2, 0, bottom - 2);
  line(m_rightBorder, size.x - 1, top + 2, size.x - 1, bottom - 1);
  line(m_topLine, 0, top, size.x, top);
  line(m_bottomLine, 0, bottom - 2, size.x, bottom - 2);
  // Separators stand at each column's left edge from the second column on. The block below adds
  // one at the right edge of the last column.
  for (int c = 1; c < ColumnCount(); ++c) line(m_separator, ColumnLeft(c), top, ColumnLeft(c), bottom);
  if (ColumnCount() > 0) {
    const int right = ColumnLeft(ColumnCount());
    line(m_separator, right, top, right, bottom);
  }
  // The frame lines are drawn last, so they lie over the top line and the bottom line.
  line(m_frameLines, 0, top, size.x, top);
  line(m_frameLines, 0, bottom - 1, size.x, bottom - 1);
}

namespace {

// Draws the rows but holds no data: on each paint it asks the owner for cell texts, row images and
// column geometry.
class ListBody : public wxVListBox {
 public:
  ListBody(CQVListCtrl* owner, int rowHeight)
      : wxVListBox(owner, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE),
        m_owner(owner), m_rowHeight(rowHeight) {
    SetBackgroundColour(*wxWHITE);
  }
  void SetRowHeight(int h) {
    m_rowHeight = h;
    RefreshAll();
  }

 protected:
  // Every row has the same height, so the virtual list box can place any row without measuring the
  // others.
  wxCoord OnMeasureItem(size_t) const override { return m_rowHeight; }
  // Selected rows are filled with the system highlight colour and the others with the body's white
  // background.
  void OnDrawBackground(wxDC& dc, const wxRect& rect, size_t n) const override {
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(wxBrush(IsSelected(n) ? wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHT)
                                      : GetBackgroundColour()));
    dc.DrawRectangle(rect);
  }
  void OnDrawItem(wxDC& dc, const wxRect& rect, size_t n) const override {
    CQVHeaderCtrl* header = m_owner->Header();
    dc.SetTextForeground(IsSelected(n) ? wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHTTEXT)
                                       : *wxBLACK);
    dc.SetFont(GetFont());
    const int image = m_owner->GetItemImage(static_cast<int>(n));
    const std::vector<int>& images = m_owner->SmallImages();
    for (int c = 0; c < header->ColumnCount(); ++c) {
      // The body sits one pixel (its border) right of the header: a cell starting at the
      // column's left puts the text under the title (column left + 1, or right - 1).
      wxRect cell(header->ColumnLeft(c), rect.y, m_owner->TextWidth(c), rect.height);
      if (c == 0 && !images.empty()) {
        // The row's picture stands before the name, centred in the row's height.
        if (image >= 0 && static_cast<size_t>(image) < images.size()) {
          wxImage picture;
          // The picture is loaded at the skin scale and then drawn at its size divided by the
          // scale. A 26-pixel 2x picture at scale 2 is drawn 13 logical pixels wide, which fits
          // kImageSpace.
          if (LoadImageResource(picture, images[static_cast<size_t>(image)], SkinScale(this))) {
            const double scale = SkinScale(this);
            const int w = static_cast<int>(picture.GetWidth() / scale), h = static_cast<int>(picture.GetHeight() / scale);
            std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::CreateFromUnknownDC(dc));
            // When the DC cannot give a graphics context, the picture is left out but the text is
            // still drawn.
            if (gc) gc->DrawBitmap(wxBitmap(picture, 32), cell.x, rect.y + (rect.height - h) / 2, w, h);
          }
        }
        // The text moves past the image space even for rows whose image is -1, so texts in column
        // 0 line up.
        cell.x += CQVListCtrl::kImageSpace;
      }
      const ColumnFormat f = header->Format(c);
      const int align = (f == ColumnFormat::Right ? wxALIGN_RIGHT
                         : f == ColumnFormat::Center ? wxALIGN_CENTER_HORIZONTAL
                                                     : wxALIGN_LEFT) | wxALIGN_CENTER_VERTICAL;
      // A text wider than its cell ends (or, for paths, breaks in the middle) in an ellipsis
      // rather than being cut through a letter.
      const wxString text = m_owner->DisplayedText(static_cast<int>(n), c);
      // The clipper limits drawing to the cell, so an overlong label cannot spill into the next
      // column.
      wxDCClipper clip(dc, cell);
      dc.DrawLabel(text, cell, align);
    }
  }

 private:
  CQVListCtrl* m_owner;
  int m_rowHeight;
};

}  // namespace

// Header and body are child windows. The size handler lays them out, and the paint handler draws a
// one-pixel frame around the body in m_borderColour.
CQVListCtrl::CQVListCtrl(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size)
    : wxWindow(parent, id, pos, size, wxBORDER_NONE) {
  m_header = new CQVHeaderCtrl(this, wxID_ANY);
  m_body = new ListBody(this, m_rowHeight);
  Bind(wxEVT_SIZE, [this](wxSizeEvent&) { Layout2(); });
  // The border is drawn around the rows in the border colour.
  Bind(wxEVT_PAINT, [this](wxPaintEvent&) {
    wxPaintDC dc(this);
    // The alpha byte is forced to opaque, so any value stored in m_borderColour draws visibly.
    dc.SetPen(wxPen(ArgbColour(m_borderColour | 0xFF000000u)));
    dc.SetBrush(*wxTRANSPARENT_BRUSH);
    dc.DrawRectangle(wxRect(GetClientSize()));
  });
  Layout2();
  // The accessible table is made before the body's focus and selection handlers are bound, because
  // those handlers call it.
  m_accessible = std::make_unique<CAccessibleTable>(this, this);
  m_body->Bind(wxEVT_SET_FOCUS, [this](wxFocusEvent& e) { m_accessible->FocusChanged(true); e.Skip(); });
  m_body->Bind(wxEVT_KILL_FOCUS, [this](wxFocusEvent& e) { m_accessible->FocusChanged(false); e.Skip(); });
  m_body->Bind(wxEVT_LISTBOX, [this](wxCommandEvent& e) { m_accessible->SelectionChanged(); e.Skip(); });
}

// The accessible helper is released first, while the header and body it reads from still exist.
CQVListCtrl::~CQVListCtrl() { m_accessible.reset(); }

void CQVListCtrl::SetAccessibleName(const wxString& name) {
  m_accessible->SetName(name);
  // The rows' window takes the keyboard focus: it is named as the list.
  SetAccessibleNameOf(m_body, name);
}

int CQVListCtrl::AccessibleColumns() const { return m_header->ColumnCount(); }

wxString CQVListCtrl::AccessibleHeader(int column) const {
  return column >= 0 && column < m_header->ColumnCount() ? m_header->ColumnText(column) : wxString();
}

bool CQVListCtrl::AccessibleFocused() const { return wxWindow::FindFocus() == m_body; }

// The header spans the full width at its own height. The body is inset one pixel left, right and
// bottom for the frame. A 300x200 control gives a body at (1, 27) sized 298x172, and the max calls
// stop sizes going negative when the control is smaller.
void CQVListCtrl::Layout2() {
  const wxSize size = GetClientSize();
  m_header->SetSize(0, 0, size.x, m_header->m_headerHeight);
  m_body->SetSize(1, m_header->m_headerHeight, std::max(0, size.x - 2),
                  std::max(0, size.y - m_header->m_headerHeight - 1));
}

// The index argument is ignored. Existing rows grow to the new column count, so every column has a
// cell.
int CQVListCtrl::InsertColumn(int index, const wxString& text, ColumnFormat format, int width) {
  m_header->AddColumnInfo(text, format, width);  // columns are appended in call order
  for (auto& row : m_rows) row.resize(static_cast<size_t>(m_header->ColumnCount()));
  (void)index;
  if (m_accessible) m_accessible->Changed();
  return m_header->ColumnCount() - 1;
}

void CQVListCtrl::SetRowHeight(int height) {
  m_rowHeight = height;
  static_cast<ListBody*>(m_body)->SetRowHeight(height);
}

void CQVListCtrl::SetColumnEllipsis(int column, EllipsisAt where) {
  m_header->SetEllipsis(column, where);
  m_body->RefreshAll();
}

// A row number that is negative or past the end appends the row. The new row has one cell per
// column, and at least one so cells[0] exists before any column does. Its image starts at -1, and
// the body's item count is updated so the virtual list covers it.
int CQVListCtrl::InsertItem(int row, const wxString& text) {
  const int at = row < 0 || row > GetItemCount() ? GetItemCount() : row;
  std::vector<wxString> cells(static_cast<size_t>(std::max(1, m_header->ColumnCount())));
  cells[0] = text;
  m_rows.insert(m_rows.begin() + at, cells);
  m_rowImages.insert(m_rowImages.begin() + at, -1);
  m_body->SetItemCount(m_rows.size());
  m_body->RefreshAll();
  m_accessible->Changed();
  return at;
}

// A column beyond the row's cells grows the row instead of failing. A bad row or a negative column
// is ignored.
void CQVListCtrl::SetItemText(int row, int column, const wxString& text) {
  if (row < 0 || row >= GetItemCount() || column < 0) return;
  auto& cells = m_rows[static_cast<size_t>(row)];
  if (static_cast<size_t>(column) >= cells.size()) cells.resize(static_cast<size_t>(column) + 1);
  cells[static_cast<size_t>(column)] = text;
  m_body->RefreshRow(static_cast<size_t>(row));
}

wxString CQVListCtrl::GetItemText(int row, int column) const {
  if (row < 0 || row >= GetItemCount() || column < 0) return wxString();
  const auto& cells = m_rows[static_cast<size_t>(row)];
  return static_cast<size_t>(column) < cells.size() ? cells[static_cast<size_t>(column)] : wxString();
}

bool CQVListCtrl::DeleteItem(int row) {
  if (row < 0 || row >= GetItemCount()) return false;
  m_rows.erase(m_rows.begin() + row);
  m_rowImages.erase(m_rowImages.begin() + row);
  m_body->SetItemCount(m_rows.size());
  m_body->RefreshAll();
  m_accessible->Changed();
  return true;
}

void CQVListCtrl::DeleteAllItems() {
  m_rows.clear();
  m_rowImages.clear();
  m_body->SetItemCount(0);
  m_body->RefreshAll();
  m_accessible->Changed();
}

// The index is stored without a range check. Drawing skips any index outside SmallImages.
void CQVListCtrl::SetItemImage(int row, int image) {
  if (row < 0 || row >= GetItemCount()) return;
  m_rowImages[static_cast<size_t>(row)] = image;
  m_body->RefreshRow(static_cast<size_t>(row));
}

int CQVListCtrl::GetItemImage(int row) const {
  return row < 0 || row >= GetItemCount() ? -1 : m_rowImages[static_cast<size_t>(row)];
}

// The column width, less 2 pixels of margin and, in column 0 when small images are set, the
// 17-pixel image space. A 120-wide column 0 with images gives 101, matching the cell that
// OnDrawItem starts 17 pixels further right.
int CQVListCtrl::TextWidth(int column) const {
  if (column < 0 || column >= m_header->ColumnCount()) return 0;
  const int image = column == 0 && !m_images.empty() ? kImageSpace : 0;
  return std::max(0, m_header->ColumnWidth(column) - 2 - image);
}

wxString CQVListCtrl::DisplayedText(int row, int column) const {
  // Measured as the rows are drawn: in the body's own font.
  return EllipsizeText(GetItemText(row, column), TextWidth(column),
                       [this](const wxString& s) { return m_body->GetTextExtent(s).x; },
                       m_header->Ellipsis(column));
}

int CQVListCtrl::GetSelection() const { return m_body->GetSelection(); }
// Setting the selection from code raises no list box event, so the accessible table is told here.
void CQVListCtrl::SetSelection(int row) {
  m_body->SetSelection(row);
  m_accessible->SelectionChanged();
}

std::string CQVListCtrl::RowText(int row, int column) const {
  return GetItemText(row, column).ToStdString(wxConvUTF8);
}

// The name goes in column 0 and the path in column 1. SetItemText grows the row if column 1 does
// not exist yet.
void CQVListCtrl::InsertRow(int position, const std::string& name, const std::string& path) {
  const int at = InsertItem(position, wxString::FromUTF8(name));
  SetItemText(at, 1, wxString::FromUTF8(path));
}
