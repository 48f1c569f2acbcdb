"""Runs a command under a seccomp filter that fails the named system
calls as a kernel without them fails them, and lets every other call by:
refuse.py CALL[:ARG=VALUE]=ERRNO ... -- COMMAND...  CALL is an x86-64
call's name or number; with ARG (an argument's index) only a call whose
argument has VALUE (its low 32 bits) fails.  The filter is inherited
across exec and stacks under the command's own, whose allowing a call
does not undo a refusal here."""

import ctypes
import errno
import os
import struct
import sys

CALLS = {"ioctl": 16, "setsockopt": 54, "recvmmsg": 299, "sendmmsg": 307}
AUDIT_ARCH_X86_64 = 0xC000003E
LD_ABS_W, JEQ_K, RET_K = 0x20, 0x15, 0x06
RET_ALLOW, RET_ERRNO = 0x7FFF0000, 0x00050000
NR_OFF, ARCH_OFF, ARGS_OFF = 0, 4, 16
PR_SET_NO_NEW_PRIVS, PR_SET_SECCOMP, SECCOMP_MODE_FILTER = 38, 22, 2


def insn(code, k, jt=0, jf=0):
    return struct.pack("=HBBI", code, jt, jf, k)


def rule(text):
    """The instructions of one CALL[:ARG=VALUE]=ERRNO: on a match, the
    error; else on to the next rule."""
    what, err = text.rsplit("=", 1)
    call, _, cond = what.partition(":")
    nr = CALLS[call] if call in CALLS else int(call)
    code = getattr(errno, err)
    if not cond:
        return [insn(LD_ABS_W, NR_OFF), insn(JEQ_K, nr, 0, 1), insn(RET_K, RET_ERRNO | code)]
    arg, value = cond.split("=")
    return [insn(LD_ABS_W, NR_OFF), insn(JEQ_K, nr, 0, 3),
            insn(LD_ABS_W, ARGS_OFF + 8 * int(arg)), insn(JEQ_K, int(value, 0), 0, 1),
            insn(RET_K, RET_ERRNO | code)]


def main():
    split = sys.argv.index("--")
    rules, command = sys.argv[1:split], sys.argv[split + 1:]
    prog = [insn(LD_ABS_W, ARCH_OFF), insn(JEQ_K, AUDIT_ARCH_X86_64, 1, 0), insn(RET_K, RET_ALLOW)]
    for r in rules:
        prog += rule(r)
    prog.append(insn(RET_K, RET_ALLOW))
    code = ctypes.create_string_buffer(b"".join(prog))
    fprog = struct.pack("HxxxxxxP", len(prog), ctypes.addressof(code))
    buf = ctypes.create_string_buffer(fprog)
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl.argtypes = [ctypes.c_int] + [ctypes.c_ulong] * 4
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 or \
            libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.addressof(buf), 0, 0) != 0:
        sys.exit(f"refuse.py: prctl: {os.strerror(ctypes.get_errno())}")
    os.execvp(command[0], command)


if __name__ == "__main__":
    main()
