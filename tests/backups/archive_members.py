"""Opens a backup archive the way an operator's tools would and prints its members as JSON.

archive_members.py PATH [MEMBER OUT]
  Without MEMBER: one object per member, in archive order: "name", "type" ("dir", "file",
  "link" or "hardlink"), and "target" for links or "text" for files (decoded as UTF-8).
  With MEMBER: writes that member's bytes to OUT and prints nothing.
A tar archive is read with tarfile (any compression), anything else with zipfile.
"""
import json
import stat
import sys
import tarfile
import zipfile


def tar_members(path):
    members = []
    with tarfile.open(path) as archive:
        for member in archive.getmembers():
            entry = {"name": member.name}
            if member.isdir():
                entry["type"] = "dir"
            elif member.issym():
                entry.update(type="link", target=member.linkname)
            elif member.islnk():
                entry.update(type="hardlink", target=member.linkname)
            else:
                entry.update(type="file", text=archive.extractfile(member).read().decode("utf-8", "replace"))
            members.append(entry)
    return members


def zip_members(path):
    members = []
    with zipfile.ZipFile(path) as archive:
        for info in archive.infolist():
            mode = info.external_attr >> 16
            data = archive.read(info)
            entry = {"name": info.filename}
            if info.is_dir():
                entry["type"] = "dir"
            elif stat.S_ISLNK(mode):
                entry.update(type="link", target=data.decode("utf-8", "replace"))
            else:
                entry.update(type="file", text=data.decode("utf-8", "replace"))
            members.append(entry)
    return members


def member_bytes(path, name):
    if tarfile.is_tarfile(path):
        with tarfile.open(path) as archive:
            return archive.extractfile(name).read()
    with zipfile.ZipFile(path) as archive:
        return archive.read(name)


if __name__ == "__main__":
    archive_path = sys.argv[1]
    if len(sys.argv) > 2:
        with open(sys.argv[3], "wb") as out:
            out.write(member_bytes(archive_path, sys.argv[2]))
    else:
        members = tar_members(archive_path) if tarfile.is_tarfile(archive_path) else zip_members(archive_path)
        sys.stdout.write(json.dumps(members))
