# Writes the C source of the program-model benchmark's generated program:
# FUNCTIONS functions of about ten statement lines each, and a main calling
# the first CALLED of them (default: all). Run as:
#   cmake -DOUT=<file.c> -DFUNCTIONS=<n> [-DCALLED=<m>] -P model_bench_program.cmake
set(body "#include <stdio.h>\n\n")
math(EXPR last "${FUNCTIONS} - 1")
foreach(i RANGE ${last})
  string(APPEND body
    "int f${i}(int x) {\n"
    "  int total = ${i};\n"
    "  for (int k = 0; k < x; ++k) {\n"
    "    if (k % 3 == 0)\n"
    "      total += k;\n"
    "    else\n"
    "      total -= 1;\n"
    "  }\n"
    "  switch (total & 3) {\n"
    "    case 0: total *= 2; break;\n"
    "    case 1: total += 7; break;\n"
    "    default: break;\n"
    "  }\n"
    "  return total;\n"
    "}\n\n")
endforeach()
string(APPEND body "int main(int argc, char** argv) {\n  long sum = 0;\n")
if(NOT DEFINED CALLED)
  set(CALLED ${FUNCTIONS})
endif()
if(CALLED GREATER 0)
  math(EXPR last_called "${CALLED} - 1")
  foreach(i RANGE ${last_called})
    string(APPEND body "  sum += f${i}(argc);\n")
  endforeach()
endif()
string(APPEND body "  printf(\"%ld\\n\", sum);\n  return 0;\n}\n")
file(WRITE ${OUT} "${body}")
