/* A C file with a warning and an error, to see a compiler's coloured output in Vextrel:
 *
 *     gcc -fdiagnostics-color=always -Wall -c examples/compiler/broken.c 2>&1 | vexlink
 *
 * Vextrel draws the colour sequences as colours and keeps their bytes in the log. */
#include <stdio.h>

int main(void) {
    int unused = 42;
    printf("%d\n", undeclared_count);
    return 0;
}
