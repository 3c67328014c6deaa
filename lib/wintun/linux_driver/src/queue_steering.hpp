#pragma once
// Which of a multi-queue TUN device's queues the kernel hands each outgoing packet to: a small
// socket-filter program that the device runs per packet (TUNSETSTEERINGEBPF). It gives a number
// made from the IPv4 addresses and, for TCP and UDP packets that are not fragments, the two ports;
// the kernel takes it modulo the number of queues. A flow thus always lands on the same queue,
// whatever the packets the device is written in the other direction (the kernel's own choice
// follows the queue last written for a flow, which may move a flow between queues mid-stream).
// Packets that are not IPv4 go to the first queue.
namespace vez::driver {

// 0 when the device `tun_fd` belongs to runs the program from now on, else an errno value (the
// kernel refuses to load or attach it; its own choice then stays).
int steer_queues_by_flow(int tun_fd);

}  // namespace vez::driver
