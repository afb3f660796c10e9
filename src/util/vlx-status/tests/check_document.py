#!/usr/bin/env python3
"""Parses one XML or JSON document of the status tool and prints it flat,
one line per value ("path=text"), after checking what every such document
holds: the XML declaration without an encoding, no attributes, members of
every JSON object in ascending byte order of their names, and an
indentation of four blanks.

usage: check_document.py xml|json FILE
"""
import json
import sys
import xml.etree.ElementTree as ET


def fail(message):
    print("error: " + message)
    sys.exit(1)


def check_indentation(text):
    for number, line in enumerate(text.split("\n"), 1):
        blanks = len(line) - len(line.lstrip(" "))
        if "\t" in line[: blanks + 1] or blanks % 4:
            fail("line %d is not indented by fours: %r" % (number, line))


def flat_xml(text):
    first = text.split("\n", 1)[0]
    if first != '<?xml version="1.0" ?>':
        fail("declaration " + first)
    root = ET.fromstring(text)

    def walk(element, path):
        if element.attrib:
            fail("attribute on " + path)
        children = list(element)
        if not children:
            print(path + "=" + (element.text or ""))
        for child in children:
            walk(child, path + "/" + child.tag)

    walk(root, root.tag)


def flat_json(text):
    def in_byte_order(pairs):
        names = [name for name, _ in pairs]
        if names != sorted(names, key=lambda n: n.encode("utf-8")):
            fail("members out of order: " + ", ".join(names))
        return dict(pairs)

    document = json.loads(text, object_pairs_hook=in_byte_order)

    def walk(value, path):
        if isinstance(value, dict):
            if not value:
                print(path + "={}")
            for name in value:
                walk(value[name], path + "." + name if path else name)
        elif isinstance(value, list):
            if not value:
                print(path + "=[]")
            for i, item in enumerate(value):
                walk(item, "%s[%d]" % (path, i))
        elif value is None:
            print(path + "=null")
        elif isinstance(value, str):
            print(path + "=" + value)
        else:
            fail("%s is not a text: %r" % (path, value))

    walk(document, "")


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("xml", "json"):
        fail(__doc__.strip().split("\n")[-1])
    with open(sys.argv[2], encoding="utf-8") as f:
        text = f.read()
    check_indentation(text)
    (flat_xml if sys.argv[1] == "xml" else flat_json)(text)


main()
