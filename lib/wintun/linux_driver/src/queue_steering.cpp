#include "queue_steering.hpp"

#include <linux/bpf.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vez::driver {
namespace {

constexpr bpf_insn op(std::uint8_t code, std::uint8_t dst, std::uint8_t src, std::int16_t off, std::int32_t imm) {
  return bpf_insn{code, dst, src, off, imm};
}
constexpr bpf_insn mov_reg(std::uint8_t dst, std::uint8_t src) { return op(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 0, 0); }
constexpr bpf_insn mov_imm(std::uint8_t dst, std::int32_t imm) { return op(BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, imm); }
constexpr bpf_insn alu_imm(std::uint8_t operation, std::uint8_t dst, std::int32_t imm) {
  return op(BPF_ALU | operation | BPF_K, dst, 0, 0, imm);
}
constexpr bpf_insn alu_reg(std::uint8_t operation, std::uint8_t dst, std::uint8_t src) {
  return op(BPF_ALU | operation | BPF_X, dst, src, 0, 0);
}
// r0 = the packet's bytes at `offset` (network order, as a number); the program ends with 0 when
// the packet is shorter.
constexpr bpf_insn load(std::uint8_t size, std::int32_t offset) { return op(BPF_LD | size | BPF_ABS, 0, 0, 0, offset); }
// r0 = the packet's bytes at r`index` + `offset`.
constexpr bpf_insn load_at(std::uint8_t size, std::uint8_t index, std::int32_t offset) {
  return op(BPF_LD | size | BPF_IND, 0, index, 0, offset);
}
constexpr bpf_insn jump_imm(std::uint8_t condition, std::uint8_t dst, std::int32_t imm, std::int16_t skip) {
  return op(BPF_JMP | condition | BPF_K, dst, 0, skip, imm);
}
constexpr bpf_insn jump(std::int16_t skip) { return op(BPF_JMP | BPF_JA, 0, 0, skip, 0); }
constexpr bpf_insn exit_program() { return op(BPF_JMP | BPF_EXIT, 0, 0, 0, 0); }

// r6: the packet (the loads need it there); r7: the IPv4 header's length; r8: the flow's number.
constexpr std::array kProgram{
    mov_reg(6, 1),
    load(BPF_B, 0),                      // version and header length
    mov_reg(7, 0),
    alu_imm(BPF_RSH, 0, 4),
    jump_imm(BPF_JEQ, 0, 4, 2),          // IPv4 goes on
    mov_imm(0, 0),
    exit_program(),
    alu_imm(BPF_AND, 7, 0x0F),
    alu_imm(BPF_LSH, 7, 2),
    load(BPF_W, 12),                     // source address
    mov_reg(8, 0),
    load(BPF_W, 16),                     // destination address
    alu_reg(BPF_XOR, 8, 0),
    load(BPF_H, 6),                      // fragment flag and offset
    alu_imm(BPF_AND, 0, 0x3FFF),
    jump_imm(BPF_JNE, 0, 0, 6),          // a fragment: the addresses only
    load(BPF_B, 9),                      // protocol
    jump_imm(BPF_JEQ, 0, 6, 2),          // TCP
    jump_imm(BPF_JEQ, 0, 17, 1),         // UDP
    jump(2),
    load_at(BPF_W, 7, 0),                // both ports
    alu_reg(BPF_XOR, 8, 0),
    // Mixes the bits, so that the queue (the number modulo a small count) depends on all of them.
    mov_reg(0, 8),
    alu_imm(BPF_MUL, 0, static_cast<std::int32_t>(0x9E3779B1u)),
    alu_imm(BPF_RSH, 0, 16),
    exit_program(),
};

}  // namespace

int steer_queues_by_flow(int tun_fd) {
  static constexpr char kLicense[] = "GPL";
  bpf_attr attr{};
  attr.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
  attr.insns = reinterpret_cast<std::uint64_t>(kProgram.data());
  attr.insn_cnt = static_cast<std::uint32_t>(kProgram.size());
  attr.license = reinterpret_cast<std::uint64_t>(kLicense);
  const long program = syscall(SYS_bpf, BPF_PROG_LOAD, &attr, sizeof attr);
  if (program < 0) return errno;
  int program_fd = static_cast<int>(program);
  int error = ioctl(tun_fd, TUNSETSTEERINGEBPF, &program_fd) == 0 ? 0 : errno;
  close(program_fd);  // the device holds the program while it runs it
  return error;
}

}  // namespace vez::driver
