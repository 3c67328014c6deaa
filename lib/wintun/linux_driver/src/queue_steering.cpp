#include "queue_steering.hpp"

#include <linux/bpf.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <initializer_list>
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
// Leaves the flow's number, mixed, in r0 (and 0 in r0 for a packet that is not IPv4, which ends
// the program there).
constexpr std::array kFlowNumber{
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
};

// The first program: the queue is the flow's number (modulo the count of queues).
constexpr auto hashed_program() {
  std::array<bpf_insn, kFlowNumber.size() + 1> program{};
  std::copy(kFlowNumber.begin(), kFlowNumber.end(), program.begin());
  program.back() = exit_program();
  return program;
}

// r1 = the map with descriptor `fd` (an instruction in two halves).
constexpr std::array<bpf_insn, 2> load_map(int fd) {
  return {op(BPF_LD | BPF_DW | BPF_IMM, 1, BPF_PSEUDO_MAP_FD, 0, fd), op(0, 0, 0, 0, 0)};
}
constexpr bpf_insn store_word(std::uint8_t base, std::int16_t offset, std::uint8_t src) {
  return op(BPF_STX | BPF_MEM | BPF_W, base, src, offset, 0);
}
constexpr bpf_insn store_word_imm(std::uint8_t base, std::int16_t offset, std::int32_t imm) {
  return op(BPF_ST | BPF_MEM | BPF_W, base, 0, offset, imm);
}
constexpr bpf_insn load_word(std::uint8_t dst, std::uint8_t base, std::int16_t offset) {
  return op(BPF_LDX | BPF_MEM | BPF_W, dst, base, offset, 0);
}
constexpr bpf_insn add_imm64(std::uint8_t dst, std::int32_t imm) { return op(BPF_ALU64 | BPF_ADD | BPF_K, dst, 0, 0, imm); }
constexpr bpf_insn call(std::int32_t helper) { return op(BPF_JMP | BPF_CALL, 0, 0, 0, helper); }

// The second program: each flow gets the next queue in turn when its first packet comes, and
// keeps it while it is in the table of flows (a least-recently-used table: only a flow unseen
// while that many others came loses its place). The stack holds the flow's number at -4, the
// counter's key at -8 and the queue a new flow takes at -12.
template <typename Program>
void append(Program& program, std::size_t& at, std::initializer_list<bpf_insn> instructions) {
  for (const bpf_insn& instruction : instructions) {
    if (at < program.size()) program[at] = instruction;
    ++at;  // past the end: the length tells, and the program is not loaded
  }
}

constexpr std::size_t kTurnsLength = kFlowNumber.size() + 41;

std::array<bpf_insn, kTurnsLength> turns_program(int flows, int counter, std::size_t& length) {
  std::array<bpf_insn, kTurnsLength> program{};
  std::size_t at = 0;
  for (const bpf_insn& instruction : kFlowNumber) program[at++] = instruction;
  const auto flows_map = load_map(flows);
  const auto counter_map = load_map(counter);
  // The flow's place, if it has one.
  append(program, at, {store_word(10, -4, 0), flows_map[0], flows_map[1], mov_reg(2, 10), add_imm64(2, -4),
                       call(BPF_FUNC_map_lookup_elem), jump_imm(BPF_JEQ, 0, 0, 2), load_word(0, 0, 0), exit_program()});
  // A new flow: the counter's value, counted on (racing first packets of two flows may take the
  // same one; then they share a queue).
  append(program, at, {store_word_imm(10, -8, 0), counter_map[0], counter_map[1], mov_reg(2, 10), add_imm64(2, -8),
                       call(BPF_FUNC_map_lookup_elem), jump_imm(BPF_JNE, 0, 0, 2), load_word(0, 10, -4), exit_program(),
                       load_word(3, 0, 0), mov_reg(4, 3), alu_imm(BPF_ADD, 4, 1), store_word(0, 0, 4),
                       store_word(10, -12, 3)});
  // Filed unless the flow was filed meanwhile (its first packets on two processors at once); the
  // place filed is the one taken, so both go to the same queue.
  append(program, at, {flows_map[0], flows_map[1], mov_reg(2, 10), add_imm64(2, -4), mov_reg(3, 10), add_imm64(3, -12),
                       mov_imm(4, BPF_NOEXIST), call(BPF_FUNC_map_update_elem)});
  append(program, at, {flows_map[0], flows_map[1], mov_reg(2, 10), add_imm64(2, -4), call(BPF_FUNC_map_lookup_elem),
                       jump_imm(BPF_JEQ, 0, 0, 2), load_word(0, 0, 0), exit_program(), load_word(0, 10, -12),
                       exit_program()});
  length = at;
  return program;
}

// How many flows the table of flows remembers.
constexpr std::uint32_t kRememberedFlows = 4096;

long bpf(int command, bpf_attr& attr) { return syscall(SYS_bpf, command, &attr, sizeof attr); }

int create_map(std::uint32_t type, std::uint32_t entries) {
  bpf_attr attr{};
  attr.map_type = type;
  attr.key_size = 4;
  attr.value_size = 4;
  attr.max_entries = entries;
  return static_cast<int>(bpf(BPF_MAP_CREATE, attr));
}

// The loaded program's descriptor, or -1 with errno set.
int load_program(const bpf_insn* instructions, std::size_t count) {
  static constexpr char kLicense[] = "GPL";
  bpf_attr attr{};
  attr.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
  attr.insns = reinterpret_cast<std::uint64_t>(instructions);
  attr.insn_cnt = static_cast<std::uint32_t>(count);
  attr.license = reinterpret_cast<std::uint64_t>(kLicense);
  return static_cast<int>(bpf(BPF_PROG_LOAD, attr));
}

// The program that gives flows their queues in turn, or -1 where the kernel refuses its tables or
// the program (or it did not fit its room).
int load_turns_program() {
  const int flows = create_map(BPF_MAP_TYPE_LRU_HASH, kRememberedFlows);
  const int counter = flows < 0 ? -1 : create_map(BPF_MAP_TYPE_ARRAY, 1);
  int program = -1;
  if (flows >= 0 && counter >= 0) {
    std::size_t length = 0;
    const auto instructions = turns_program(flows, counter, length);
    if (length <= instructions.size()) program = load_program(instructions.data(), length);
  }
  // The program holds its tables while it lives.
  if (flows >= 0) close(flows);
  if (counter >= 0) close(counter);
  return program;
}

}  // namespace

int steer_queues_by_flow(int tun_fd) {
  int program_fd = load_turns_program();
  if (program_fd < 0) {
    static constexpr auto kHashed = hashed_program();
    program_fd = load_program(kHashed.data(), kHashed.size());
  }
  if (program_fd < 0) return errno;
  int error = ioctl(tun_fd, TUNSETSTEERINGEBPF, &program_fd) == 0 ? 0 : errno;
  close(program_fd);  // the device holds the program while it runs it
  return error;
}

}  // namespace vez::driver
