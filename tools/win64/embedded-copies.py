#!/usr/bin/env python3
"""Which third-party libraries a Windows DLL or executable holds compiled in,
read from its bytes, and whether the notices say so.

  embedded-copies.py scan FILE...
      one line per copy found: "<component> <version or -> <file name>"
  embedded-copies.py check --notices DIR --qt-notices SUBDIR --root DIR
      every DLL and executable under --root (the package's folder) against
      the notices of the cache (DIR/<id>/about, DIR/SUBDIR/<id>/about, as
      build-deps.sh and qt-notices.py write them): each copy found must have
      a notice whose files name that DLL ("*": every one), of the version
      found; each notice of a component named here must name only DLLs that
      hold it. Exits 1,
      saying what differs, when they disagree.

The libraries are the ones Qt may hold a copy of, each known by texts that
every build of it carries (its copyright banner, messages, names of its
parts), and where it has one, by the version it states of itself. FreeType
states none in its code: for it only whether it is there is checked.
"""
import argparse
import os
import re
import sys

# component: (texts that all must be there, texts of which one must be
# there, a pattern whose group 1 is the version, or None). zlib is known by
# the banner of either half: its deflate code or its inflate code, which a
# program that only reads compressed data (FreeType's own copy of zlib, say)
# holds alone.
COMPONENTS = {
    "zlib": ([], [rb"deflate \d+(?:\.\d+)+ Copyright \d{4}-\d{4} Jean-loup Gailly and Mark Adler",
                  rb"inflate \d+(?:\.\d+)+ Copyright \d{4}-\d{4} Mark Adler"],
             rb"[di][en]flate (\d+(?:\.\d+)+) Copyright \d{4}-\d{4} (?:Jean-loup Gailly and )?Mark Adler"),
    "libpng": ([rb"libpng version \d"], [], rb" libpng version (\d+\.\d+\.\d+)"),
    "freetype": ([rb"\0pshinter\0", rb"\0psnames\0", rb"\0sfnt\0"], [], None),
    "pcre2": ([rb"\\ at end of pattern\0", rb"PCRE2_"], [],
              rb"\0(\d+\.\d+) (?:19|20)\d\d-\d\d-\d\d\0"),
    "harfbuzz": ([rb"\0HB_OPTIONS\0"], [], None),
    "libjpeg": ([rb"Improper call to JPEG library in state"], [], rb"libjpeg-turbo version (\d+\.\d+\.\d+)"),
    # Its pseudo-relocation code, in every file MinGW-w64 links.
    "mingw-w64-runtime": ([rb"Mingw-w64 runtime failure:"], [], None),
}

# The component each notice Id of Qt's qt_attribution.json files stands
# for, where it is not the Id itself: Qt's "harfbuzz" is the old HarfBuzz
# that QtCore always holds, another code than HarfBuzz ("harfbuzz-ng" in
# Qt's source), and it states nothing of itself that could be looked for.
QT_NOTICE_COMPONENT = {"harfbuzz-ng": "harfbuzz", "harfbuzz": "old HarfBuzz"}


def scan(path):
    """{component: version or None} of what the file holds."""
    with open(path, "rb") as f:
        data = f.read()
    found = {}
    for name, (texts, any_texts, version) in COMPONENTS.items():
        if all(re.search(t, data) for t in texts) and (not any_texts or any(re.search(t, data) for t in any_texts)):
            versions = sorted(set(m.group(1).decode() for m in re.finditer(version, data))) if version else []
            if len(versions) > 1:
                sys.exit("embedded-copies: %s holds %s in the versions %s" % (path, name, " ".join(versions)))
            found[name] = versions[0] if versions else None
    return found


def read_about(path):
    about = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition(": ")
            about.setdefault(key, value)
    return about


def binaries(root):
    for d, _, files in os.walk(root):
        for f in sorted(files):
            if f.lower().endswith((".dll", ".exe")):
                yield os.path.join(d, f)


def check(args):
    notices = []   # (where, component, version, files)
    for base, ids in ((args.notices, {}), (os.path.join(args.notices, args.qt_notices), QT_NOTICE_COMPONENT)):
        for nid in sorted(os.listdir(base)):
            about = os.path.join(base, nid, "about")
            component = ids.get(nid, nid)
            if component in COMPONENTS and os.path.isfile(about):
                a = read_about(about)
                notices.append((os.path.relpath(about, args.notices), component,
                                a.get("version", ""), set(a.get("files", "").split())))
    errors = []
    held = {}
    for path in binaries(args.root):
        name = os.path.basename(path)
        rel = os.path.relpath(path, args.root)
        for component, version in scan(path).items():
            held[(name, component)] = version
            named = [n for n in notices if n[1] == component and (name in n[3] or "*" in n[3])]
            if not named:
                errors.append("%s holds %s %s, which no notice names for it"
                              % (rel, component, version or "(version not stated)"))
            for where, _, nversion, _ in named:
                if version and nversion != version:
                    errors.append("%s holds %s %s, but %s says %s" % (rel, component, version, where, nversion))
    shipped = {os.path.basename(p) for p in binaries(args.root)}
    for where, component, _, files in notices:
        for name in sorted(shipped if "*" in files else files & shipped):
            if (name, component) not in held:
                errors.append("%s names %s, which holds no %s" % (where, name, component))
    for e in errors:
        print("embedded-copies: " + e, file=sys.stderr)
    return 1 if errors else 0


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="mode", required=True)
    s = sub.add_parser("scan")
    s.add_argument("files", nargs="+")
    c = sub.add_parser("check")
    for a in ("--notices", "--qt-notices", "--root"):
        c.add_argument(a, required=True)
    args = ap.parse_args()
    if args.mode == "scan":
        for path in args.files:
            for component, version in sorted(scan(path).items()):
                print(component, version or "-", os.path.basename(path))
        return 0
    return check(args)


if __name__ == "__main__":
    sys.exit(main())
