# The menu's desktop entry, written at install time so that its Exec= names
# the executable where this install puts it. Included from an install(CODE)
# with DESKTOP_ENTRY_FILE (where to write, DESTDIR included) and
# DESKTOP_ENTRY_EXEC (the installed executable's path, without DESTDIR).
#
# Exec= quotes the path as the Desktop Entry rules require, the same way the
# agent's own autostart entry does: inside double quotes a backslash goes
# before `"`, `` ` ``, `$` and `\`; then the value is a string, whose own
# escapes double every backslash again, and a field code's `%` is doubled.
cmake_minimum_required(VERSION 3.25)

set(quoted "${DESKTOP_ENTRY_EXEC}")
string(REPLACE [[\]] [[\\]] quoted "${quoted}")
string(REPLACE [["]] [[\"]] quoted "${quoted}")
string(REPLACE [[`]] [[\`]] quoted "${quoted}")
string(REPLACE [[$]] [[\$]] quoted "${quoted}")
set(quoted "\"${quoted}\"")
string(REPLACE [[\]] [[\\]] quoted "${quoted}")
string(REPLACE "\n" [[\n]] quoted "${quoted}")
string(REPLACE "\t" [[\t]] quoted "${quoted}")
string(REPLACE "\r" [[\r]] quoted "${quoted}")
string(REPLACE "%" "%%" quoted "${quoted}")

file(WRITE "${DESKTOP_ENTRY_FILE}" "[Desktop Entry]
Type=Application
Version=1.4
Name=Vaultmere Agent
GenericName=Save sync
Comment=Keeps Diablo II: Resurrected saves in step with Vaultmere
Exec=${quoted}
Icon=com.vaultmere.agent
Terminal=false
Categories=Utility;
Keywords=Diablo;saves;sync;
")
