#!/usr/bin/env python3
"""Reads a Cobertura XML file with a real XML parser, checks that every
rate and total agrees with the lines it sums, and prints what it holds as
JSON: the source, the timestamp, per class file its lines and hits, its
methods, and per package its class files. Exit status 1 with the reasons on
standard error when a figure disagrees. With --no-checks (for another
tool's file) it only prints."""
import json
import sys
import xml.etree.ElementTree as ET

checks = sys.argv[1] != "--no-checks"
path = sys.argv[-1]
raw = open(path, "rb").read()
problems = []
if not raw.startswith(b'<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE coverage SYSTEM '
                      b'"http://cobertura.sourceforge.net/xml/coverage-04.dtd">'):
    problems.append("no XML declaration and Cobertura DOCTYPE at the start")
root = ET.fromstring(raw)

# The attributes the Cobertura DTD (coverage-04) requires of each element.
REQUIRED = {
    "coverage": ["line-rate", "branch-rate", "lines-covered", "lines-valid", "branches-covered",
                 "branches-valid", "complexity", "version", "timestamp"],
    "package": ["name", "line-rate", "branch-rate", "complexity"],
    "class": ["name", "filename", "line-rate", "branch-rate", "complexity"],
    "method": ["name", "signature", "line-rate", "branch-rate", "complexity"],
    "line": ["number", "hits"],
}
for element in root.iter():
    missing = [a for a in REQUIRED.get(element.tag, []) if element.get(a) is None]
    if missing:
        problems.append(f"<{element.tag} {element.get('name') or element.get('number') or ''}> lacks {missing}")


def check_rate(element, covered, valid, where):
    want = covered / valid if valid else 0.0
    got = float(element.get("line-rate"))
    if abs(got - want) > 1e-12:
        problems.append(f"{where}: line-rate {got} for {covered} of {valid} lines")


def hits_of(lines_element, where):
    lines = {}
    for line in lines_element.findall("line"):
        number = int(line.get("number"))
        hits = int(line.get("hits"))
        if number in lines:
            problems.append(f"{where}: line {number} twice")
        if line.get("branch") != "false":
            problems.append(f"{where}: line {number} claims branches")
        lines[number] = hits
    return lines


out = {"source": [s.text for s in root.find("sources").findall("source")],
       "timestamp": int(root.get("timestamp")), "files": {}, "methods": {}, "packages": {}}
for attr in ("branch-rate", "branches-valid", "branches-covered", "complexity"):
    if float(root.get(attr)) != 0:
        problems.append(f"coverage: {attr} is not 0")
all_valid = all_covered = 0
class_names = set()
for package in root.find("packages").findall("package"):
    pname = package.get("name")
    if pname in out["packages"]:
        problems.append(f"package {pname} twice")
    out["packages"][pname] = []
    p_valid = p_covered = 0
    for cls in package.find("classes").findall("class"):
        name, filename = cls.get("name"), cls.get("filename")
        if name in class_names:
            problems.append(f"class name {name} twice")
        class_names.add(name)
        out["packages"][pname].append(filename)
        lines = hits_of(cls.find("lines"), filename)
        covered = sum(1 for h in lines.values() if h > 0)
        check_rate(cls, covered, len(lines), f"class {filename}")
        p_valid += len(lines)
        p_covered += covered
        out["files"][filename] = {str(n): h for n, h in sorted(lines.items())}
        out["methods"][filename] = []
        for method in cls.find("methods").findall("method"):
            mname = method.get("name")
            mlines = hits_of(method.find("lines"), f"method {mname}")
            for n, h in mlines.items():
                if lines.get(n) != h:
                    problems.append(f"method {mname}: line {n} hits {h}, class says {lines.get(n)}")
            check_rate(method, sum(1 for h in mlines.values() if h > 0), len(mlines), f"method {mname}")
            out["methods"][filename].append(mname)
    check_rate(package, p_covered, p_valid, f"package {pname}")
    all_valid += p_valid
    all_covered += p_covered
if int(root.get("lines-valid")) != all_valid or int(root.get("lines-covered")) != all_covered:
    problems.append(f"coverage: lines-valid/covered {root.get('lines-valid')}/{root.get('lines-covered')}, "
                    f"lines say {all_valid}/{all_covered}")
check_rate(root, all_covered, all_valid, "coverage")
if problems and checks:
    sys.stderr.write("\n".join(problems) + "\n")
    sys.exit(1)
json.dump(out, sys.stdout, ensure_ascii=False, sort_keys=True)
