// The USB upgrade path: a package found on the medium mounted at /media/usb
// (the greatest jvx-sys*.tgz) is unpacked, its image installed once, and the
// board rebooted. The memory file /GW/config/usb_upgrade_pkg (two lines: the
// MD5 digest and the file name of the last package handled) keeps the same
// package from being installed twice.
//
//   cbCheckUSB(&info);  // one look at the medium (no timer arms it)
//
// Nothing in the running process starts this path; it is ready to be set on
// a periodic timer. It runs on the event-loop thread and keeps it waiting
// for md5sum, tar and the install command.
#pragma once

struct SkPTmInfo;

// Looks for a package and hands it to UsbUpgradeNpu; always 1.
int cbCheckUSB(SkPTmInfo* info);
// Unpacks and installs the package (its file name on the medium) unless it
// was handled before, answers ACFGB, and reboots after a success.
void UsbUpgradeNpu(const char* package);
// 1 when the package's MD5 digest equals the one remembered, else 0; the
// memory file is rewritten with the package's digest and name in every case.
int IsPrevPkgName(const char* package);
