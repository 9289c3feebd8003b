# Fails unless the README shows each of FILES (paths from the source root,
# separated by '|') exactly as it is: the fenced block right after the line
# "<!-- path -->" must equal the file.
file(READ ${ROOT}/README.md readme)
string(REPLACE "|" ";" files "${FILES}")
foreach(path IN LISTS files)
  set(marker "<!-- ${path} -->\n```")
  string(FIND "${readme}" "${marker}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "README.md does not show ${path} (no \"<!-- ${path} -->\" before a code block)")
  endif()
  string(SUBSTRING "${readme}" ${at} -1 rest)
  string(FIND "${rest}" "\n" line_end)  # end of the marker line
  string(SUBSTRING "${rest}" ${line_end} -1 rest)
  string(SUBSTRING "${rest}" 1 -1 rest)
  string(FIND "${rest}" "\n" fence_end)  # end of the opening fence
  math(EXPR code_start "${fence_end} + 1")
  string(SUBSTRING "${rest}" ${code_start} -1 rest)
  string(FIND "${rest}" "\n```\n" code_end)
  if(code_end EQUAL -1)
    message(FATAL_ERROR "README.md: the block of ${path} is not closed")
  endif()
  math(EXPR code_length "${code_end} + 1")
  string(SUBSTRING "${rest}" 0 ${code_length} shown)
  file(READ ${ROOT}/${path} actual)
  if(NOT shown STREQUAL actual)
    message(FATAL_ERROR "README.md shows ${path} otherwise than it is; copy the file into its block")
  endif()
endforeach()
