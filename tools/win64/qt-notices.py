#!/usr/bin/env python3
"""The third-party components compiled into the Qt that build-deps.sh built.

  qt-notices.py --source QT_SOURCE_TREE --prefix PREFIX --package PKG=VERSION
                --qt-files "Qt5Core.dll ..." --out DIR

Reads every qt_attribution.json of the (unpacked, patched) Qt source tree,
leaves out what this build cannot hold (the rules below, decided on the
platform and on the features of the built Qt as its installed qt*-config.h,
qconfig.h and qconfig_p.h headers record them; not qconfig-bootstrapped.h,
that of the host tools), and writes for every other component
DIR/<Id>/about ("key: value" lines, as build-deps.sh's other notices; a key
may repeat) with its licence texts beside it. A component no rule names is
kept: when in doubt, a notice too many.
"""
import argparse
import glob
import json
import os
import re
import sys

# ---- What is left out, and why. Each rule: the Ids it covers (a trailing
# "*" covers every Id that begins so), the reason, and when it holds (always,
# or on the built Qt's features and modules).
PLATFORM = [
    (["android-native-style", "android-gradle-wrapper"], "for Android only"),
    (["cocoa-platform-plugin", "qeventdispatcher_cf"], "for macOS only"),
    (["forkfd"], "QProcess on Unix only; not compiled for Windows"),
    (["pixman"], "ARM NEON code only; this build is for x86-64"),
    (["vera_font", "dejayvu"], "fonts of the WebAssembly platform plugin only"),
    (["xcb-xinput"], "the XCB (X11) platform plugin only"),
    (["valgrind", "linuxperf"], "Qt Test on Linux and macOS only"),
]


def feature_rules(on, off, module):
    """(Ids, reason, holds) for what depends on the configuration."""
    codecs = ["qbig5codecs", "qeucjpcodec", "qeuckrcodec", "qjiscodec", "qsjiscodec", "qbkcodec"]
    angle = ["angle", "angle-arrayboundsclamper", "angle-murmurhash", "angle-systeminfo",
             "angle-trace_event", "angle-khronos"]
    return [
        (angle, "ANGLE is not built (-no-opengl: feature angle off)", off("angle")),
        (["opengl-headers", "opengl-es2-headers"], "OpenGL is off (-no-opengl)", off("opengl")),
        (["VulkanMemoryAllocator", "vulkan-xml-*"], "Vulkan is off (feature vulkan)", off("vulkan")),
        (["libdbus-1-headers"], "Qt D-Bus is not built (-no-dbus)", not module("dbus")),
        (["md4c"], "Markdown reading is off or uses the system's md4c",
         off("textmarkdownreader") or on("system_textmarkdownreader")),
        (["freetype", "freetype-zlib", "freetype-bdf", "freetype-pcf"],
         "FreeType is off or the system's", off("freetype") or on("system_freetype")),
        (["harfbuzz-ng"], "HarfBuzz is off or the system's", off("harfbuzz") or on("system_harfbuzz")),
        (["pcre2", "pcre2-sljit"], "PCRE2 is the system's", on("system_pcre2")),
        (["zlib"], "zlib is the system's", on("system_zlib")),
        (["libpng"], "PNG is off or the system's libpng", off("png") or on("system_png")),
        (["libjpeg"], "JPEG is off or the system's libjpeg", off("jpeg") or on("system_jpeg")),
        (["doubleconversion"], "double-conversion is off or the system's",
         off("doubleconversion") or on("system_doubleconversion")),
        (codecs, "ICU provides these codecs, or the big codecs are off", on("icu") or off("big_codecs")),
        (["qtsciicodec"], "the text codecs are off", off("codecs")),
        (["psl"], "top-level domain checks are off (feature topleveldomain)", off("topleveldomain")),
        (["aglfn", "icc-sRGB-color-profile"], "PDF writing is off (feature pdf)", off("pdf")),
        (["easing"], "QEasingCurve is off (feature easingcurve)", off("easingcurve")),
    ]


# Compiled into one library only, not into every Qt DLL: the notice goes into
# the package only with that library.
ONLY_IN = {
    "libjpeg": ["qjpeg.dll"],     # the JPEG image format plugin
    "cycle": ["Qt5Test.dll"],     # Qt Test's cycle counter
}


# What the licences ask the documentation to say (the FreeType Licence's
# credit, with the year of the FreeType used), for FreeType and the
# rasterizer derived from it.
def credits(cid, copyright):
    if cid in ("freetype", "grayraster"):
        years = re.findall(r"\b(?:19|20)\d\d\b", copyright)
        if not years:
            die("%s: no year in its copyright for the FreeType credit" % cid)
        year = max(years)
        return ["Portions of this software are copyright (c) %s The FreeType Project "
                "(www.freetype.org). All rights reserved. This software is based in part "
                "on the work of the FreeType Team; it uses FreeType under the FreeType "
                "Licence (FTL), one of its two licences." % year]
    return []


# Texts a component needs beyond its LicenseFile: the FreeType-derived
# rasterizer's LICENSE.TXT only points to the FTL.
EXTRA_TEXTS = {"grayraster": ["../../3rdparty/freetype/docs/FTL.TXT"]}


def die(msg):
    sys.exit("qt-notices: " + msg)


def features_of(prefix):
    found = {}
    headers = (glob.glob(os.path.join(prefix, "include", "**", pattern), recursive=True)
               for pattern in ("qt*-config*.h", "qconfig.h", "qconfig_p.h"))
    for h in sorted(set(h for hs in headers for h in hs)):
        with open(h, encoding="utf-8") as f:
            for m in re.finditer(r"^#define QT_FEATURE_(\w+) (-?1)\b", f.read(), re.M):
                found[m.group(1)] = int(m.group(2))
    if not found:
        die("no qt*-config.h or qconfig.h with QT_FEATURE_ lines under %s/include" % prefix)
    return found


def entries(source):
    for path in sorted(glob.glob(os.path.join(source, "src", "**", "qt_attribution.json"), recursive=True)):
        with open(path, encoding="utf-8") as f:
            data = json.loads(f.read(), strict=False)  # some hold raw line breaks
        for e in data if isinstance(data, list) else [data]:
            yield os.path.dirname(path), e


def lines(value):
    """The lines of a field; one going on in lower case joins the one before."""
    out = []
    for l in (l.strip() for l in str(value).splitlines()):
        if out and l[:1].islower():
            out[-1] += " " + l
        elif l:
            out.append(l)
    return out


def main():
    ap = argparse.ArgumentParser()
    for a in ("--source", "--prefix", "--package", "--qt-files", "--out"):
        ap.add_argument(a, required=True)
    args = ap.parse_args()
    source = os.path.realpath(args.source)
    features = features_of(args.prefix)
    on = lambda name: features.get(name) == 1
    off = lambda name: features.get(name) == -1   # unknown: neither
    module = lambda name: os.path.exists(os.path.join(args.prefix, "mkspecs", "modules", "qt_lib_%s.pri" % name))
    qt_files = args.qt_files.split()

    left_out = {}
    for ids, why in PLATFORM:
        left_out.update((i, why) for i in ids)
    for ids, why, holds in feature_rules(on, off, module):
        if holds:
            left_out.update((i, why) for i in ids)

    all_entries = list(entries(source))
    if not all_entries:
        die("no qt_attribution.json under %s/src" % source)
    freetype_copyright = "".join(e.get("Copyright", "") for _, e in all_entries if e.get("Id") == "freetype")

    os.makedirs(args.out)
    kept = []
    for where, e in all_entries:
        cid = e.get("Id") or die("an entry without Id in %s" % where)
        if not re.fullmatch(r"[A-Za-z0-9_.+-]+", cid):
            die("unusable Id %r in %s" % (cid, where))
        why = next((w for i, w in left_out.items()
                    if cid == i or (i.endswith("*") and cid.startswith(i[:-1]))), None)
        if why is not None:
            print("qt-notices: left out %s: %s" % (cid, why), file=sys.stderr)
            continue
        files = ONLY_IN.get(cid, qt_files)
        if not set(files) <= set(qt_files):
            die("%s is only in %s, which the Qt build did not make" % (cid, " ".join(files)))
        rel = os.path.relpath(where, source)
        parts = (e.get("Files") or e.get("Path") or "").strip()

        texts = e.get("LicenseFiles") or ([e["LicenseFile"]] if e.get("LicenseFile") else [])
        texts = texts + EXTRA_TEXTS.get(cid, [])
        out = os.path.join(args.out, cid)
        if os.path.exists(out):
            die("two components with the Id %s" % cid)
        os.makedirs(out)
        for t in texts:
            src = os.path.realpath(os.path.join(where, t))
            if not src.startswith(source + os.sep) or not os.path.isfile(src) or os.path.getsize(src) == 0:
                die("%s: no licence text %s in %s" % (cid, t, where))
            dest = os.path.join(out, os.path.basename(src))
            if os.path.exists(dest):
                die("%s: two licence texts named %s" % (cid, os.path.basename(src)))
            with open(src, "rb") as f, open(dest, "wb") as g:
                g.write(f.read())
        licence = " ".join(lines(e.get("License", "")))
        if e.get("LicenseId") and e["LicenseId"] != licence:
            licence += " (%s)" % e["LicenseId"]
        if not licence:
            die("%s: no License" % cid)
        if not texts and "public domain" not in licence.lower():
            die("%s: a licence (%s) without its text" % (cid, licence))
        about = ["name: " + " ".join(lines(e.get("Name", cid)))]
        if e.get("Version"):
            about.append("version: " + " ".join(lines(e["Version"])))
        about.append("licence: " + licence)
        about += ["copyright: " + l for l in lines(e.get("Copyright", ""))]
        about += ["credit: " + c for c in credits(cid, freetype_copyright or e.get("Copyright", ""))]
        about.append("source: " + args.package)
        about.append("path: " + rel)
        if parts:
            about.append("path files: " + " ".join(re.split(r"[,\s]+", parts)))
        about.append("files: " + " ".join(files))
        with open(os.path.join(out, "about"), "w", encoding="utf-8") as f:
            f.write("\n".join(about) + "\n")
        kept.append(cid)
    print("qt-notices: %d components kept: %s" % (len(kept), " ".join(kept)), file=sys.stderr)
    unused = sorted(set(left_out) - {e.get("Id") for _, e in all_entries})
    if unused:
        print("qt-notices: rules name Ids these sources lack: " + " ".join(unused), file=sys.stderr)


if __name__ == "__main__":
    main()
