#pragma once
// Which of a multi-queue TUN device's queues the kernel hands each outgoing packet to: a small
// socket-filter program that the device runs per packet (TUNSETSTEERINGEBPF); the kernel takes
// its number modulo the number of queues. The program makes a number of the flow (the IPv4
// addresses and, for TCP and UDP packets that are not fragments, the two ports) and looks it up
// in a table of flows: a flow seen before keeps the queue it was given; a new flow takes the next
// queue in turn, so that a few flows spread over as many queues instead of sharing one by chance
// of their numbers. The table remembers the last 4096 flows (least recently used first out); a
// flow forgotten and seen again may take another queue. Where the kernel refuses the table, the
// flow's number itself chooses the queue. Either way a flow stays on one queue, whatever the
// packets the device is written in the other direction (the kernel's own choice follows the queue
// last written for a flow, which may move a flow between queues mid-stream). Packets that are not
// IPv4 go to the first queue.
namespace vez::driver {

// 0 when the device `tun_fd` belongs to runs the program from now on, else an errno value (the
// kernel refuses to load or attach it; its own choice then stays).
int steer_queues_by_flow(int tun_fd);

}  // namespace vez::driver
