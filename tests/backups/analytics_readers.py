"""Opens the analytics exports the way an operator's tools would and prints what they saw as JSON.

csv          reads CSV from standard input with the csv module; prints the list of rows.
xlsx PATH    opens the workbook with openpyxl; prints the sheet names and every cell's value
             and data type, the zip member names, and the root element of every part as an
             XML parser reads it.
members PATH prints every file member of the zip archive: its name and its bytes in base64.
"""
import base64
import csv
import io
import json
import sys
import xml.etree.ElementTree as ElementTree
import zipfile


def read_csv():
    text = sys.stdin.buffer.read().decode("utf-8")
    return list(csv.reader(io.StringIO(text, newline="")))


def read_xlsx(path):
    import openpyxl

    workbook = openpyxl.load_workbook(path)
    sheet = workbook.worksheets[0]
    cells = {}
    for row in sheet.iter_rows():
        for cell in row:
            if cell.value is not None:
                cells[cell.coordinate] = [cell.value, cell.data_type]
    with zipfile.ZipFile(path) as archive:
        members = archive.namelist()
        roots = {name: ElementTree.fromstring(archive.read(name)).tag
                 for name in members if not name.endswith("/")}
    return {"sheets": workbook.sheetnames, "cells": cells, "members": members,
            "roots": roots, "max_row": sheet.max_row}


def read_members(path):
    with zipfile.ZipFile(path) as archive:
        return {name: base64.b64encode(archive.read(name)).decode("ascii")
                for name in archive.namelist() if not name.endswith("/")}


if __name__ == "__main__":
    if sys.argv[1] == "csv":
        result = read_csv()
    elif sys.argv[1] == "members":
        result = read_members(sys.argv[2])
    else:
        result = read_xlsx(sys.argv[2])
    sys.stdout.write(json.dumps(result))
