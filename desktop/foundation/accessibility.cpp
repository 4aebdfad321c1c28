/*
 * Presents a list window to GTK's accessibility layer, ATK, as a table. CAccessibleTable creates a
 * QuarloTable whose parent is the window's own accessible object. It also hooks that object's
 * class so the object reports the table as its only child. The table caches header, row and cell
 * objects, brought to the model's counts by SyncParts when it is created and on each Changed call.
 * Names, selection and showing states are read from the IAccessibleTable model only when a reader
 * asks. Each part points back to its table; that pointer is cleared when the table is finalized or
 * its row is dropped, and a part without a table answers with empty values.
 */
#include "desktop/foundation/accessibility.h"

#include <wx/window.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <map>
#include <vector>

namespace {

// A null window, or a window without a GTK widget, gives null, and each public function below then
// does nothing.
AtkObject* AccessibleOf(wxWindow* window) {
  GtkWidget* widget = window ? window->GetHandle() : nullptr;
  return widget ? gtk_widget_get_accessible(widget) : nullptr;
}

// ---- the table's objects: the table itself, and its headers, rows and cells ----

enum PartKind { kHeader, kRow, kCell };

// The AtkObject must be the first member so the casts in AsTable hold. model is null until it is
// set and after the owner is destroyed. headers and rows each hold one reference to every part in
// them.
struct QuarloTable {
  AtkObject parent;
  IAccessibleTable* model;
  GPtrArray* headers;  // AtkObject* by column
  GPtrArray* rows;     // AtkObject* by row
};
struct QuarloTableClass {
  AtkObjectClass parent;
};

// row is -1 for headers and column is -1 for rows. cells exists only for rows and holds one
// reference to each cell.
struct QuarloPart {
  AtkObject parent;
  QuarloTable* table;  // not owned: the table owns its parts and outlives them in use
  int kind;
  int row;
  int column;
  GPtrArray* cells;  // a row's cells
};
struct QuarloPartClass {
  AtkObjectClass parent;
};

GType QuarloTableType();
GType QuarloPartType();

QuarloTable* AsTable(gpointer p) { return reinterpret_cast<QuarloTable*>(p); }
QuarloPart* AsPart(gpointer p) { return reinterpret_cast<QuarloPart*>(p); }

// Returns the object with its creation reference, which the array it is added to takes over. A row
// gets a cell array that unrefs its cells when they are removed.
AtkObject* NewPart(QuarloTable* table, int kind, int row, int column, AtkObject* parent) {
  auto* part = AsPart(g_object_new(QuarloPartType(), nullptr));
  part->table = table;
  part->kind = kind;
  part->row = row;
  part->column = column;
  part->cells = kind == kRow ? g_ptr_array_new_with_free_func(g_object_unref) : nullptr;
  AtkObject* atk = ATK_OBJECT(part);
  atk_object_set_parent(atk, parent);
  atk->role = kind == kHeader ? ATK_ROLE_TABLE_COLUMN_HEADER : kind == kRow ? ATK_ROLE_TABLE_ROW : ATK_ROLE_TABLE_CELL;
  atk->layer = ATK_LAYER_WIDGET;
  return atk;
}

// Negative counts from the model count as zero, and a null model counts as an empty table.
int Columns(QuarloTable* t) { return t->model ? std::max(0, t->model->AccessibleColumns()) : 0; }
int Rows(QuarloTable* t) { return t->model ? std::max(0, t->model->AccessibleRows()) : 0; }

// Brings the cached parts to the model's counts; readers hear of rows that came and went.
void SyncParts(QuarloTable* t) {
  // Headers come first among the table's children, so a row's child index is columns + row; that
  // is the index the children-changed signals carry.
  const int columns = Columns(t), rows = Rows(t);
  AtkObject* self = ATK_OBJECT(t);
  while (static_cast<int>(t->headers->len) > columns) g_ptr_array_remove_index(t->headers, t->headers->len - 1);
  while (static_cast<int>(t->headers->len) < columns)
    g_ptr_array_add(t->headers, NewPart(t, kHeader, -1, static_cast<int>(t->headers->len), self));
  while (static_cast<int>(t->rows->len) > rows) {
    const guint index = t->rows->len - 1;
    AtkObject* gone = ATK_OBJECT(g_ptr_array_index(t->rows, index));
    // The extra reference keeps the row alive through its removal from the array so it can still
    // travel with the signal. Its table pointers are cleared first because a reader may keep
    // holding it.
    g_object_ref(gone);
    AsPart(gone)->table = nullptr;
    for (guint c = 0; c < AsPart(gone)->cells->len; ++c) AsPart(g_ptr_array_index(AsPart(gone)->cells, c))->table = nullptr;
    g_ptr_array_remove_index(t->rows, index);
    g_signal_emit_by_name(self, "children-changed::remove", columns + index, gone);
    g_object_unref(gone);
  }
  // Rows are removed from the end, and surviving rows lose extra cells before new rows are added
  // and all rows are topped up, so each row ends with one cell per column. For example, going from
  // 3 columns and 5 rows to 2 and 4 drops one header, removes row 4 at index 2 + 4 = 6, and drops
  // the third cell of rows 0 to 3.
  for (guint r = 0; r < t->rows->len; ++r) {
    QuarloPart* row = AsPart(g_ptr_array_index(t->rows, r));
    while (static_cast<int>(row->cells->len) > columns) g_ptr_array_remove_index(row->cells, row->cells->len - 1);
  }
  while (static_cast<int>(t->rows->len) < rows) {
    const int index = static_cast<int>(t->rows->len);
    AtkObject* row = NewPart(t, kRow, index, -1, self);
    g_ptr_array_add(t->rows, row);
    g_signal_emit_by_name(self, "children-changed::add", columns + index, row);
  }
  for (guint r = 0; r < t->rows->len; ++r) {
    QuarloPart* row = AsPart(g_ptr_array_index(t->rows, r));
    while (static_cast<int>(row->cells->len) < columns)
      g_ptr_array_add(row->cells, NewPart(t, kCell, static_cast<int>(r), static_cast<int>(row->cells->len), ATK_OBJECT(row)));
  }
}

// Table object.

gint TableChildren(AtkObject* o) {
  QuarloTable* t = AsTable(o);
  return static_cast<gint>(t->headers->len + t->rows->len);
}

// ref_child must hand the caller a new reference, hence g_object_ref. With 2 headers, i = 3 gives
// row 1.
AtkObject* TableChild(AtkObject* o, gint i) {
  QuarloTable* t = AsTable(o);
  if (i < 0) return nullptr;
  if (static_cast<guint>(i) < t->headers->len) return ATK_OBJECT(g_object_ref(g_ptr_array_index(t->headers, i)));
  const guint r = static_cast<guint>(i) - t->headers->len;
  return r < t->rows->len ? ATK_OBJECT(g_object_ref(g_ptr_array_index(t->rows, r))) : nullptr;
}

void AddShownStates(AtkStateSet* set, bool showing) {
  atk_state_set_add_state(set, ATK_STATE_ENABLED);
  atk_state_set_add_state(set, ATK_STATE_SENSITIVE);
  if (showing) {
    atk_state_set_add_state(set, ATK_STATE_VISIBLE);
    atk_state_set_add_state(set, ATK_STATE_SHOWING);
  }
}

// FOCUSED is asked of the model only while it is showing; FOCUSABLE and MANAGES_DESCENDANTS are
// set in every state.
AtkStateSet* TableStates(AtkObject* o) {
  QuarloTable* t = AsTable(o);
  AtkStateSet* set = atk_state_set_new();
  const bool showing = t->model && t->model->AccessibleShowing();
  AddShownStates(set, showing);
  atk_state_set_add_state(set, ATK_STATE_FOCUSABLE);
  if (showing && t->model->AccessibleFocused()) atk_state_set_add_state(set, ATK_STATE_FOCUSED);
  atk_state_set_add_state(set, ATK_STATE_MANAGES_DESCENDANTS);
  return set;
}

// The arrays are unreffed after the back pointers are cleared, dropping the table's own
// references. The parent class's finalize then runs, as GObject requires.
void TableFinalize(GObject* o) {
  QuarloTable* t = AsTable(o);
  // A reader may keep a part longer than the table: it no longer points at it.
  for (guint i = 0; i < t->headers->len; ++i) AsPart(g_ptr_array_index(t->headers, i))->table = nullptr;
  for (guint r = 0; r < t->rows->len; ++r) {
    QuarloPart* row = AsPart(g_ptr_array_index(t->rows, r));
    row->table = nullptr;
    for (guint c = 0; c < row->cells->len; ++c) AsPart(g_ptr_array_index(row->cells, c))->table = nullptr;
  }
  g_ptr_array_unref(t->headers);
  g_ptr_array_unref(t->rows);
  G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(o)))->finalize(o);
}

// Bounded by the cached parts, not by the model, so a model that has grown since the last
// SyncParts gives null beyond the cache.
AtkObject* TableRefAt(AtkTable* table, gint row, gint column) {
  QuarloTable* t = AsTable(table);
  if (row < 0 || column < 0 || static_cast<guint>(row) >= t->rows->len) return nullptr;
  QuarloPart* r = AsPart(g_ptr_array_index(t->rows, row));
  if (static_cast<guint>(column) >= r->cells->len) return nullptr;
  return ATK_OBJECT(g_object_ref(g_ptr_array_index(r->cells, column)));
}
gint TableRows(AtkTable* table) { return static_cast<gint>(AsTable(table)->rows->len); }
gint TableColumns(AtkTable* table) { return static_cast<gint>(AsTable(table)->headers->len); }
AtkObject* TableColumnHeader(AtkTable* table, gint column) {
  QuarloTable* t = AsTable(table);
  if (column < 0 || static_cast<guint>(column) >= t->headers->len) return nullptr;
  return ATK_OBJECT(g_ptr_array_index(t->headers, column));  // not a new reference
}
// The description is the header's name, which PartName builds from the model's header text.
const gchar* TableColumnDescription(AtkTable* table, gint column) {
  AtkObject* header = TableColumnHeader(table, column);
  return header ? atk_object_get_name(header) : nullptr;
}
gboolean TableRowSelected(AtkTable* table, gint row) {
  QuarloTable* t = AsTable(table);
  return t->model && row >= 0 && row < Rows(t) && t->model->AccessibleRowSelected(row);
}
// The array comes from g_new for the caller to free with g_free. When no row is selected, it is
// null and the count is 0.
gint TableSelectedRows(AtkTable* table, gint** selected) {
  QuarloTable* t = AsTable(table);
  std::vector<gint> rows;
  for (int r = 0; r < Rows(t); ++r)
    if (t->model->AccessibleRowSelected(r)) rows.push_back(r);
  if (selected) {
    *selected = rows.empty() ? nullptr : g_new(gint, rows.size());
    for (size_t i = 0; i < rows.size(); ++i) (*selected)[i] = rows[i];
  }
  return static_cast<gint>(rows.size());
}

void TableInterfaceInit(gpointer g_iface, gpointer) {
  auto* iface = static_cast<AtkTableIface*>(g_iface);
  iface->ref_at = TableRefAt;
  iface->get_n_rows = TableRows;
  iface->get_n_columns = TableColumns;
  iface->get_column_header = TableColumnHeader;
  iface->get_column_description = TableColumnDescription;
  iface->is_row_selected = TableRowSelected;
  iface->get_selected_rows = TableSelectedRows;
}

void TableClassInit(gpointer klass, gpointer) {
  auto* atk = ATK_OBJECT_CLASS(klass);
  atk->get_n_children = TableChildren;
  atk->ref_child = TableChild;
  atk->ref_state_set = TableStates;
  G_OBJECT_CLASS(klass)->finalize = TableFinalize;
}

void TableInit(GTypeInstance* instance, gpointer) {
  QuarloTable* t = AsTable(instance);
  t->model = nullptr;
  t->headers = g_ptr_array_new_with_free_func(g_object_unref);
  t->rows = g_ptr_array_new_with_free_func(g_object_unref);
}

// Registered on the first call and kept in a function static; later calls return the same type.
GType QuarloTableType() {
  static GType type = 0;
  if (!type) {
    GTypeInfo info{};
    info.class_size = sizeof(QuarloTableClass);
    info.class_init = TableClassInit;
    info.instance_size = sizeof(QuarloTable);
    info.instance_init = TableInit;
    type = g_type_register_static(ATK_TYPE_OBJECT, "QuarloAccessibleTable", &info, GTypeFlags(0));
    GInterfaceInfo table{};
    table.interface_init = TableInterfaceInit;
    g_type_add_interface_static(type, ATK_TYPE_TABLE, &table);
  }
  return type;
}

// Header, row and cell objects.

const gchar* PartName(AtkObject* o) {
  QuarloPart* p = AsPart(o);
  IAccessibleTable* m = p->table ? p->table->model : nullptr;
  if (!m) return "";
  wxString text;
  if (p->kind == kHeader) {
    text = m->AccessibleHeader(p->column);
  } else if (p->kind == kCell) {
    if (p->row < m->AccessibleRows() && p->column < m->AccessibleColumns()) text = m->AccessibleCell(p->row, p->column);
  } else if (p->row < m->AccessibleRows()) {
    // A row reads as its cells in turn.
    for (int c = 0; c < m->AccessibleColumns(); ++c) {
      const wxString cell = m->AccessibleCell(p->row, c);
      if (cell.empty()) continue;
      if (!text.empty()) text += ", ";
      text += cell;
    }
  }
  // The object keeps the text it last gave: ATK hands out the pointer without a copy.
  g_free(o->name);
  o->name = g_strdup(text.utf8_str());
  return o->name;
}

gint PartChildren(AtkObject* o) {
  QuarloPart* p = AsPart(o);
  return p->cells ? static_cast<gint>(p->cells->len) : 0;
}

AtkObject* PartChild(AtkObject* o, gint i) {
  QuarloPart* p = AsPart(o);
  if (!p->cells || i < 0 || static_cast<guint>(i) >= p->cells->len) return nullptr;
  return ATK_OBJECT(g_object_ref(g_ptr_array_index(p->cells, i)));
}

// Headers and cells use their column. A row's index comes after the headers, matching TableChild,
// and a row whose table is gone reports -1.
gint PartIndex(AtkObject* o) {
  QuarloPart* p = AsPart(o);
  if (p->kind == kCell) return p->column;
  if (p->kind == kHeader) return p->column;
  return p->table ? static_cast<gint>(p->table->headers->len) + p->row : -1;
}

// Headers are never selectable. A cell takes the selected state of its row.
AtkStateSet* PartStates(AtkObject* o) {
  QuarloPart* p = AsPart(o);
  AtkStateSet* set = atk_state_set_new();
  IAccessibleTable* m = p->table ? p->table->model : nullptr;
  AddShownStates(set, m && m->AccessibleShowing());
  if (p->kind != kHeader && m) {
    atk_state_set_add_state(set, ATK_STATE_SELECTABLE);
    if (p->row < m->AccessibleRows() && m->AccessibleRowSelected(p->row)) atk_state_set_add_state(set, ATK_STATE_SELECTED);
  }
  return set;
}

void PartFinalize(GObject* o) {
  QuarloPart* p = AsPart(o);
  if (p->cells) g_ptr_array_unref(p->cells);
  G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(o)))->finalize(o);
}

void PartClassInit(gpointer klass, gpointer) {
  auto* atk = ATK_OBJECT_CLASS(klass);
  atk->get_name = PartName;
  atk->get_n_children = PartChildren;
  atk->ref_child = PartChild;
  atk->get_index_in_parent = PartIndex;
  atk->ref_state_set = PartStates;
  G_OBJECT_CLASS(klass)->finalize = PartFinalize;
}

// No instance_init is set, so the fields start zeroed by GObject until NewPart fills them.
GType QuarloPartType() {
  static GType type = 0;
  if (!type) {
    GTypeInfo info{};
    info.class_size = sizeof(QuarloPartClass);
    info.class_init = PartClassInit;
    info.instance_size = sizeof(QuarloPart);
    type = g_type_register_static(ATK_TYPE_OBJECT, "QuarloAccessibleTablePart", &info, GTypeFlags(0));
  }
  return type;
}

// ---- a window whose only accessible child is its table ----
// The widgets of wx windows share GTK's container accessible class; its child functions are
// wrapped once, and objects marked with a table answer with that table alone.

GQuark TableMark() {
  // The key under which a window's accessible object stores its table; a null value means the
  // object has no table.
  static const GQuark quark = g_quark_from_static_string("quarlo-accessible-table");
  return quark;
}

struct ChildFns {
  gint (*count)(AtkObject*);
  AtkObject* (*child)(AtkObject*, gint);
};
// Keyed by class type, because the hooked function pointers live on the class and are shared by
// all its instances.
std::map<GType, ChildFns>& WrappedChildFns() {
  static std::map<GType, ChildFns> classes;
  return classes;
}

// Walks up from the object's own type, so a subclass that inherited the hooked pointers still
// finds the saved originals.
ChildFns OriginalChildFns(AtkObject* o) {
  for (GType t = G_OBJECT_TYPE(o); t != 0; t = g_type_parent(t)) {
    const auto it = WrappedChildFns().find(t);
    if (it != WrappedChildFns().end()) return it->second;
  }
  return ChildFns{nullptr, nullptr};
}

// A marked object reports exactly one child, the table. Other objects of the hooked class answer
// through the saved functions.
gint OwnerChildren(AtkObject* o) {
  if (g_object_get_qdata(G_OBJECT(o), TableMark())) return 1;
  const ChildFns f = OriginalChildFns(o);
  return f.count ? f.count(o) : 0;
}

AtkObject* OwnerChild(AtkObject* o, gint i) {
  if (gpointer table = g_object_get_qdata(G_OBJECT(o), TableMark()))
    return i == 0 ? ATK_OBJECT(g_object_ref(table)) : nullptr;
  const ChildFns f = OriginalChildFns(o);
  return f.child ? f.child(o, i) : nullptr;
}

// Returns early when the class already points at the hooks, so the originals are saved once and
// are not overwritten by the hooks themselves.
void WrapChildFns(AtkObject* owner) {
  AtkObjectClass* klass = ATK_OBJECT_GET_CLASS(owner);
  if (klass->get_n_children == &OwnerChildren) return;
  WrappedChildFns()[G_OBJECT_CLASS_TYPE(klass)] = ChildFns{klass->get_n_children, klass->ref_child};
  klass->get_n_children = &OwnerChildren;
  klass->ref_child = &OwnerChild;
}

}  // namespace

// Drops trailing ':' characters, the character 0xFF1A and spaces, then trims both ends; "Folder: "
// becomes "Folder".
wxString NameFromLabel(const wxString& label) {
  wxString name = label;
  while (!name.empty() && (name.Last() == ':' || name.Last() == wxUniChar(0xFF1A) || name.Last() == ' '))
    name.RemoveLast();
  return name.Strip(wxString::both);
}

void SetAccessibleNameOf(wxWindow* control, const wxString& name) {
  if (AtkObject* atk = AccessibleOf(control)) atk_object_set_name(atk, name.utf8_str());
}

// Uses the subject alone when it already contains the program name, and the program alone when the
// subject is empty; otherwise it joins them, as in "Setup wizard - Quarlo".
void NameWindowBySubject(wxWindow* top, const wxString& subject, const wxString& program) {
  const bool named = subject.empty() || program.empty() || subject.Contains(program);
  SetAccessibleNameOf(top, named ? (subject.empty() ? program : subject) : subject + " - " + program);
}

// Sets the relation in both directions so either object leads a reader to the other. Nothing
// happens if either one lacks an accessible object.
void SetLabelFor(wxWindow* label, wxWindow* control) {
  AtkObject* l = AccessibleOf(label);
  AtkObject* c = AccessibleOf(control);
  if (!l || !c) return;
  atk_object_add_relationship(l, ATK_RELATION_LABEL_FOR, c);
  atk_object_add_relationship(c, ATK_RELATION_LABELLED_BY, l);
}

// When the window has no accessible object, construction stops before m_table is set, and the
// other methods check m_table first.
CAccessibleTable::CAccessibleTable(wxWindow* window, IAccessibleTable* model) {
  AtkObject* owner = AccessibleOf(window);
  if (!owner) return;
  QuarloTable* table = AsTable(g_object_new(QuarloTableType(), nullptr));
  table->model = model;
  AtkObject* atk = ATK_OBJECT(table);
  atk->role = ATK_ROLE_TABLE;
  atk->layer = ATK_LAYER_WIDGET;
  atk_object_set_parent(atk, owner);
  // The class hook is put in place before the mark is set, so the owner's child queries go through
  // OwnerChildren and find the table.
  WrapChildFns(owner);
  g_object_set_qdata(G_OBJECT(owner), TableMark(), table);
  m_table = table;
  // The owner is referenced so the destructor can still remove the mark from it.
  m_owner = g_object_ref(owner);
  SyncParts(table);
}

// The mark is cleared before the references are dropped, so the owner stops reporting the table.
// If this was the last reference, TableFinalize then detaches the parts.
CAccessibleTable::~CAccessibleTable() {
  if (!m_table) return;
  QuarloTable* table = AsTable(m_table);
  table->model = nullptr;  // the parts may outlive the list in a reader's hands
  g_object_set_qdata(G_OBJECT(m_owner), TableMark(), nullptr);
  g_object_unref(G_OBJECT(m_owner));
  g_object_unref(G_OBJECT(table));
}

// Both the table and its window carry the name, so a reader finds it on either object.
void CAccessibleTable::SetName(const wxString& name) {
  if (!m_table) return;
  atk_object_set_name(ATK_OBJECT(m_table), name.utf8_str());
  atk_object_set_name(ATK_OBJECT(m_owner), name.utf8_str());
}

// Call after the model's rows or columns change, so the cached parts match before readers are told
// the data changed.
void CAccessibleTable::Changed() {
  if (!m_table) return;
  SyncParts(AsTable(m_table));
  g_signal_emit_by_name(m_table, "visible-data-changed");
}

void CAccessibleTable::FocusChanged(bool focused) {
  if (!m_table) return;
  atk_object_notify_state_change(ATK_OBJECT(m_table), ATK_STATE_FOCUSED, focused);
}

// Announces each cached row's selected state as the model now reports it; with a null model, every
// row is announced as not selected.
void CAccessibleTable::SelectionChanged() {
  if (!m_table) return;
  QuarloTable* table = AsTable(m_table);
  for (guint r = 0; r < table->rows->len; ++r)
    atk_object_notify_state_change(ATK_OBJECT(g_ptr_array_index(table->rows, r)), ATK_STATE_SELECTED,
                                   table->model && table->model->AccessibleRowSelected(static_cast<int>(r)));
  g_signal_emit_by_name(m_table, "selection-changed");
}
