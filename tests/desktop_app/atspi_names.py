#!/usr/bin/python3
"""Prints "role|name" for every accessible object of the application named in argv[1], as a
screen reader sees them over AT-SPI.

With --showing APP: only the windows of APP on screen, one line per object ("depth|role|name|
states"), then one "MISSING|role|path" line for each object a reader could not name: a control
without a name or without a role. Containers that take no focus (panels, fillers, scroll panes,
scroll bars) may stay unnamed, as GTK leaves them."""
import sys

import pyatspi

QUIET_CONTAINERS = {"panel", "filler", "scroll pane", "viewport", "scroll bar", "layered pane",
                    "separator", "redundant object"}


def walk(acc, out):
    out.append("%s|%s" % (acc.getRoleName(), acc.name))
    for i in range(acc.childCount):
        child = acc.getChildAtIndex(i)
        if child is not None:
            walk(child, out)


def states_of(acc):
    s = acc.getState()
    names = []
    for state, word in ((pyatspi.STATE_FOCUSABLE, "focusable"), (pyatspi.STATE_FOCUSED, "focused"),
                        (pyatspi.STATE_SELECTED, "selected"), (pyatspi.STATE_SELECTABLE, "selectable"),
                        (pyatspi.STATE_CHECKED, "checked")):
        if s.contains(state):
            names.append(word)
    return names


def check(acc, depth, path, out, missing):
    role = acc.getRoleName()
    name = acc.name or ""
    states = states_of(acc)
    extra = ""
    if role == "table":
        try:
            table = acc.queryTable()
            heads = [table.getColumnDescription(c) for c in range(table.nColumns)]
            extra = "|rows=%d columns=%d headers=%s" % (table.nRows, table.nColumns, ",".join(heads))
        except NotImplementedError:
            extra = "|no table interface"
    out.append("%d|%s|%s|%s%s" % (depth, role, name, " ".join(states), extra))
    here = path + "/" + role
    if role in ("unknown", "invalid"):
        missing.append("MISSING|%s|%s" % (role, here))
    elif not name.strip() and (role not in QUIET_CONTAINERS or "focusable" in states):
        # A table cell may be empty, as its column's header says what it would hold; an
        # empty label (a status line with nothing to say) says nothing.
        # A web page's scroll area is named by the document it holds.
        holds_document = any(c is not None and c.getRoleName() == "document web" and c.name
                             for c in acc)
        if role not in ("table cell", "label") and not (role == "scroll pane" and holds_document):
            missing.append("MISSING|%s|%s" % (role, here))
    for i in range(acc.childCount):
        child = acc.getChildAtIndex(i)
        if child is not None:
            check(child, depth + 1, here, out, missing)


def main():
    if sys.argv[1] == "--showing":
        out, missing = [], []
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is None or app.name != sys.argv[2]:
                continue
            for w in range(app.childCount):
                win = app.getChildAtIndex(w)
                if win is not None and win.getState().contains(pyatspi.STATE_SHOWING):
                    check(win, 0, "", out, missing)
        print("\n".join(out + missing))
        return
    lines = []
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == sys.argv[1]:
            walk(app, lines)
    print("\n".join(lines))


if __name__ == "__main__":
    main()
