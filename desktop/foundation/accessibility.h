#pragma once
// What screen readers hear of the windows: wx has no accessibility layer on GTK, so names,
// label relations and tables are set on GTK's accessible objects (ATK) of the widgets, which
// the desktop's AT-SPI bridge hands on. Main thread only.
#include <wx/string.h>

class wxWindow;

// A label's text as a name: without the colon and blanks at its end ("E-mail:" names "E-mail").
wxString NameFromLabel(const wxString& label);
// The name a reader says for the control (an entry, a list, a panel).
void SetAccessibleNameOf(wxWindow* control, const wxString& name);
// A top-level window's name as readers announce it: its subject, then the program's name
// ("Wi-Fi hotspot - Quarlo"); the title bar keeps the window's title.
void NameWindowBySubject(wxWindow* top, const wxString& subject, const wxString& program);
// Tells readers that label names control (and the control is named by the label).
void SetLabelFor(wxWindow* label, wxWindow* control);

// The rows and columns of a self-drawn list, as a reader's table has them.
class IAccessibleTable {
 public:
  virtual ~IAccessibleTable() = default;
  virtual int AccessibleRows() const = 0;
  virtual int AccessibleColumns() const = 0;
  virtual wxString AccessibleCell(int row, int column) const = 0;
  virtual wxString AccessibleHeader(int column) const = 0;
  virtual bool AccessibleRowSelected(int row) const = 0;
  // The list shows and has the keyboard focus.
  virtual bool AccessibleShowing() const = 0;
  virtual bool AccessibleFocused() const = 0;
};

// The accessible table of one list window: a table object (with column headers, rows and
// cells, and ATK's table interface) that stands as the window's only accessible child.
class CAccessibleTable {
 public:
  CAccessibleTable(wxWindow* window, IAccessibleTable* model);
  ~CAccessibleTable();
  CAccessibleTable(const CAccessibleTable&) = delete;
  CAccessibleTable& operator=(const CAccessibleTable&) = delete;
  void SetName(const wxString& name);
  // Rows, columns or texts changed.
  void Changed();
  void FocusChanged(bool focused);
  void SelectionChanged();

 private:
  void* m_table = nullptr;  // the table's AtkObject
  void* m_owner = nullptr;  // the window's AtkObject
};
