// Prints the system-call filter of a row, one instruction a line (code,
// jt, jf, k), for the tests that read the installed one back from the
// kernel: the row named by the argument, or this build's.
#include "gre_seccomp.h"

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
	const sysrow *row = &sysrow_here();
	if (argc > 1) {
		row = nullptr;
		for (const sysrow &r : sysrows())
			if (strcmp(r.target, argv[1]) == 0)
				row = &r;
		if (row == nullptr) {
			fprintf(stderr, "no row %s\n", argv[1]);
			return 1;
		}
	}
	seccompprog prog = gre_seccomp(*row);
	for (std::size_t i = 0; i < prog.len; i++) {
		const sock_filter &f = prog.code[i];
		printf("%u %u %u %u\n", f.code, f.jt, f.jf, f.k);
	}
}
