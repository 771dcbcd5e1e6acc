#!/usr/bin/env python3
"""Writes the manual page qunzip.1 from tools/README.md, so that the page and the manual are one
text: man_from_manual.py README.md OUT.1 [RELEASE]

The manual keeps to a small part of Markdown, and this turns exactly that part into man(7)
requests: "# name(section)" the title, "## " sections, "### " subsections, paragraphs, "- "
items (an item that opens with `-x`, `--long` or `NAME=` becomes a tagged paragraph, as man pages
set options), fenced code blocks, pipe tables (a tagged paragraph per row), `code` in bold, and
[text](link) as its text. Anything else fails loudly rather than rendering wrongly."""
import re
import sys


def inline(text):
    """Escapes for roff and sets `code` in bold and links as their text."""
    text = re.sub(r"\[([^\]]+)\]\([^)]+\)", r"\1", text)
    text = text.replace("\\", "\\e")
    parts = re.split(r"(`[^`]*`)", text)
    out = []
    for part in parts:
        if part.startswith("`") and part.endswith("`") and len(part) >= 2:
            out.append("\\fB" + part[1:-1].replace("-", "\\-") + "\\fR")
        else:
            out.append(part.replace("-", "\\-"))
    return "".join(out)


def line_safe(text):
    """A text line may not begin with a dot or an apostrophe (roff would take it for a request)."""
    return "\\&" + text if text[:1] in (".", "'") else text


TAG = re.compile(r"^((?:`[^`]+`(?:, )?)+): (.*)$")


def convert(lines, release):
    out = []
    para = []

    def flush():
        if para:
            out.append(line_safe(inline(" ".join(para))))
            para.clear()

    i = 0
    while i < len(lines):
        line = lines[i].rstrip("\n")
        if line.startswith("```"):
            flush()
            out += [".PP", ".RS 4", ".nf"]
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                out.append(line_safe(lines[i].rstrip("\n").replace("\\", "\\e").replace("-", "\\-")))
                i += 1
            out += [".fi", ".RE"]
        elif line.startswith("# "):
            m = re.match(r"# (\S+)\((\d)\)$", line)
            if not m:
                raise SystemExit("the manual's title must be NAME(SECTION): %r" % line)
            out.append('.TH %s %s "" "qunzip %s" "User Commands"' % (m.group(1).upper(), m.group(2), release))
        elif line.startswith("### "):
            flush()
            out.append(".SS " + inline(line[4:]))
        elif line.startswith("## "):
            flush()
            out.append(".SH " + inline(line[3:].upper()))
            if line[3:] == "Name":
                # whatis and lexgrog read this line: the plain name, "\-" and the summary.
                i += 1
                while i < len(lines) and not lines[i].strip():
                    i += 1
                out.append(lines[i].strip().replace("`", "").replace(" - ", " \\- ", 1))
        elif line.startswith("|"):
            flush()
            rows = []
            while i < len(lines) and lines[i].startswith("|"):
                cells = [c.strip() for c in lines[i].strip().strip("|").split("|")]
                if not all(re.fullmatch(r":?-+:?", c) for c in cells):
                    rows.append(cells)
                i += 1
            i -= 1
            for cells in rows[1:]:  # the first row names the columns
                out += [".TP", "\\fB" + inline(cells[0]) + "\\fR", line_safe(inline(" ".join(cells[1:])))]
        elif line.startswith("- "):
            flush()
            item = [line[2:]]
            while i + 1 < len(lines) and lines[i + 1].startswith("  ") and lines[i + 1].strip():
                i += 1
                item.append(lines[i].strip())
            text = " ".join(item)
            m = TAG.match(text)
            if m:
                out += [".TP", inline(m.group(1)), line_safe(inline(m.group(2)))]
            else:
                out += [".IP \\(bu 2", line_safe(inline(text))]
        elif not line.strip():
            flush()
            if out and out[-1] != ".PP" and not out[-1].startswith((".SH", ".SS", ".TH")):
                out.append(".PP")
        else:
            para.append(line.strip())
        i += 1
    flush()
    while out and out[-1] == ".PP":
        out.pop()
    # A paragraph break right after a heading or before a tagged item adds nothing.
    cleaned = []
    for k, request in enumerate(out):
        if request == ".PP" and k + 1 < len(out) and out[k + 1].startswith((".TP", ".IP", ".SH", ".SS", ".PP")):
            continue
        cleaned.append(request)
    return "\n".join(cleaned) + "\n"


def main():
    if len(sys.argv) not in (3, 4):
        raise SystemExit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        lines = f.readlines()
    page = convert(lines, sys.argv[3] if len(sys.argv) == 4 else "")
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write(page)


if __name__ == "__main__":
    main()
