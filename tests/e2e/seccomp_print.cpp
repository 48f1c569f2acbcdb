// Prints the system-call filter this build's daemon installs, one
// instruction a line (code, jt, jf, k), for the test that reads the
// installed one back from the kernel.
#include "gre_seccomp.h"

#include <cstdio>

int main()
{
	seccompprog prog = gre_seccomp(sysrow_here());
	for (std::size_t i = 0; i < prog.len; i++) {
		const sock_filter &f = prog.code[i];
		printf("%u %u %u %u\n", f.code, f.jt, f.jf, f.k);
	}
}
