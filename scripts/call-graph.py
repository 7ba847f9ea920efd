#!/usr/bin/env python3
"""The program's files as a graph of calls: file A -> file B when A's object
needs a symbol that B's object defines (nm). Prints each circle of files
(strongly connected component of more than one file) and whether any edge
goes up the layers (core < history < desktop < window < main). Fails when
one does, when a circle passes through the client table (core/clients): the
record is the bottom of the core, and calls nothing that calls it back; or
when the window's rooms call each other in a circle.

    python3 scripts/call-graph.py BUILD_DIR
    python3 scripts/call-graph.py --edges FILE

With --edges the graph is read from FILE instead, one call a line: the
calling file and the called one ("core/clients core/events"); a file
without calls stands alone on its line.
"""
import collections
import glob
import os
import subprocess
import sys

LAYERS = {"core": 0, "history": 1, "desktop": 2, "window": 3, "main": 4}
# The file no circle of calls may pass through.
TABLE = "core/clients"


def objects(build):
    out = []
    for path in glob.glob(os.path.join(build, "CMakeFiles", "*.dir", "src", "**", "*.o"),
                          recursive=True):
        rel = path.split(os.sep + "src" + os.sep, 1)[1][:-len(".cpp.o")]
        out.append((rel, path))
    return out


def symbols(path):
    text = subprocess.run(["nm", "-C", "--defined-only", path], capture_output=True,
                          text=True).stdout
    defined = {l.split(" ", 2)[2] for l in text.splitlines()
               if len(l.split(" ", 2)) == 3 and l.split(" ", 2)[1] in "TDBRVW"}
    text = subprocess.run(["nm", "-C", "-u", path], capture_output=True, text=True).stdout
    needed = {l.split()[-1] if " U " not in l else l.split(" U ", 1)[1] for l in text.splitlines()
              if l.strip()}
    return defined, needed


def layer(name):
    return LAYERS.get(name.split("/")[0] if "/" in name else "main", 4)


def sccs(nodes, edges):
    index, low, on, stack, out, counter = {}, {}, set(), [], [], [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in edges[v]:
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            out.append(sorted(comp))

    sys.setrecursionlimit(10000)
    for v in nodes:
        if v not in index:
            visit(v)
    return out


# ---- the window's rooms
# The window layer's files grouped in rooms; a file not named here is a room
# of its own. Calls may go round within a room, never between rooms: the
# floor lies below every room, and window.cpp above them all builds them and
# hands them their events.
WINDOW_ROOMS = {
    "list": ["list", "list_view", "list_columns", "note", "popup", "undo"],
    "logpane": ["logpane", "logpane_look", "logfind", "logcopy"],
    "details": ["details", "process"],
    "stats": ["stats", "statswin", "stats_fleet"],
    "notify": ["notifications", "attach"],
    "computers": ["computers", "fleet_rows"],
}


def window_room_cycles(edges):
    """Prints each circle of calls between the window's rooms; True when
    there is one."""
    room_of = {f"window/{f}": room for room, files in WINDOW_ROOMS.items() for f in files}

    def room(name):
        return room_of.get(name, name)

    room_edges = collections.defaultdict(set)
    nodes = set()
    for a in edges:
        if not a.startswith("window/"):
            continue
        nodes.add(room(a))
        for b in edges[a]:
            if b.startswith("window/") and room(a) != room(b):
                nodes.add(room(b))
                room_edges[room(a)].add(room(b))
    circles = [c for c in sccs(sorted(nodes), room_edges) if len(c) > 1]
    for c in circles:
        print(f"circle between the window's rooms: {' '.join(c)}")
    return bool(circles)


def graph_of_build(build):
    objs = objects(build)
    if not objs:
        sys.exit(f"no objects of src/ under {build}")
    defs, needs = {}, {}
    for name, path in objs:
        defs[name], needs[name] = symbols(path)
    owner = {}
    for name in defs:
        for s in defs[name]:
            owner.setdefault(s, name)
    edges = collections.defaultdict(set)
    for name in needs:
        for s in needs[name]:
            o = owner.get(s)
            if o and o != name:
                edges[name].add(o)
    return sorted(defs), edges


def graph_of_file(path):
    nodes, edges = set(), collections.defaultdict(set)
    with open(path, encoding="utf-8") as f:
        for line in f:
            words = line.split()
            nodes.update(words)
            if len(words) == 2 and words[0] != words[1]:
                edges[words[0]].add(words[1])
    return sorted(nodes), edges


def main():
    args = sys.argv[1:]
    if args[:1] == ["--edges"] and len(args) == 2:
        nodes, edges = graph_of_file(args[1])
    else:
        nodes, edges = graph_of_build(args[0] if args else "build")
    up = [(a, b) for a in edges for b in edges[a] if layer(b) > layer(a)]
    comps = [c for c in sccs(nodes, edges) if len(c) > 1]
    print(f"{len(nodes)} files, {sum(len(e) for e in edges.values())} calls between them")
    for c in sorted(comps, key=len, reverse=True):
        layers = sorted({n.split('/')[0] for n in c})
        print(f"circle of {len(c)} files ({', '.join(layers)}): {' '.join(c)}")
    print("calls up the layers:", ", ".join(f"{a} -> {b}" for a, b in up) or "none")
    through = [c for c in comps if TABLE in c]
    print("circle through the client table:", " ".join(through[0]) if through else "none")
    rooms_circle = window_room_cycles(edges)
    sys.exit(1 if up or through or rooms_circle else 0)


if __name__ == "__main__":
    main()
