# Writes the desktop entry `entry_in` to `entry_out` with its Exec's program replaced by `program`,
# an absolute path, quoted as the Desktop Entry Specification asks where it holds a reserved
# character. Run by the install, which knows the prefix.
if(NOT IS_ABSOLUTE "${program}")
  message(FATAL_ERROR "The desktop entry needs the program's absolute path, not \"${program}\"")
endif()
if(program MATCHES "[\n\r]")
  message(FATAL_ERROR "A desktop entry cannot run a program whose path holds a line break: \"${program}\"")
endif()
set(argument "${program}")
if(argument MATCHES "[] \t\"'\\\\><~|&;$*?#()`[]")
  # Inside double quotes, ", `, $ and \ take a backslash.
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" argument "${argument}")
  set(argument "\"${argument}\"")
endif()
# Then as the value of a string key: a backslash is written twice; and % as %% in Exec.
string(REPLACE "\\" "\\\\" argument "${argument}")
string(REPLACE "%" "%%" argument "${argument}")
file(READ "${entry_in}" text)
if(NOT text MATCHES "(^|\n)Exec=bytegarden( [^\n]*)?\n")
  message(FATAL_ERROR "${entry_in} has no Exec line that runs bytegarden")
endif()
set(arguments "${CMAKE_MATCH_2}")
string(REPLACE "\nExec=bytegarden${arguments}\n" "\nExec=${argument}${arguments}\n" text "${text}")
file(WRITE "${entry_out}" "${text}")
