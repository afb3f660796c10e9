// Hardware contract of the simulated flash card.
//
// The driver programs the card through its register window, a command ring
// of register writes, two DMA engines and an event ring. Everything the
// driver relies on is fixed by the driver's own register use; this header
// holds those numbers once, and, in plain words, every decision the model
// takes where the driver's use leaves the card's behaviour open. The model
// (sim/card/*.cpp) keeps to exactly these rules.
//
// ---------------------------------------------------------------------------
// Decisions (where the driver's register use leaves the card open)
// ---------------------------------------------------------------------------
//
// PCI function
//  C1  Vendor id kVendorId (0x7E51) is ours, chosen to belong to no maker. The
//      default device id is 0x1005, one the driver binds. Class code
//      0x018000 (mass storage, other), header type 0, interrupt pin INTA.
//  C2  One 32-bit non-prefetchable memory BAR of kBarSize (128 KiB), on BAR 0
//      by default or on BAR 5 as a per-card option; the other BARs are
//      absent (read 0, not writable). The expansion-ROM BAR (0x30) sizes
//      the option-ROM area (B16): its address bits above the area's size
//      and its enable bit 0 are writable, so all ones written read back
//      ~(kOptromAreaBytes - 1) | 1; nothing is decoded at that address
//      (the option ROM is read through the NOR port).
//  C3  Capability list: MSI at 0x50 (one vector, 64-bit address capable),
//      then PCI Express at 0x60 (endpoint, version 2). Device Status bits 0-3
//      are write-one-to-clear; tests raise them. Link Capabilities and Link
//      Status carry the configured speed (bits 0-3) and width (bits 4-9).
//      Device Capabilities report a captured slot power of 25 W (value 25,
//      scale 0). No extended capabilities (dword 0x100 reads 0); dwords
//      0x104/0x108 and 0x14C/0x150 are plain error-counter registers that
//      tests set and reads leave unchanged.
//  C4  The command register keeps memory, bus-master and interrupt-disable
//      bits as written; the model does not gate its window or its DMA on
//      them (the host's bus owns that state). Status bit 3 shows whether the
//      card has an interrupt outstanding.
//
// Register window
//  W1  Per pipeline four blocks: the control block (which is also the
//      packetizer block), the DMA block (write engine at +0x000, command
//      ring engine at +0x100), the second DMA block (read engine) and the
//      interrupt block (which is also the DMA common block). Their places
//      are kLayout[pipeline]. A card has one or two pipelines; with one, the
//      pipeline-1 places are plain storage.
//  W2  Every register keeps the last value written and reads it back;
//      reading never changes anything, except the tool-busy countdown of
//      T2 (each read of 0x1264 counts it down). Registers with live
//      contents are listed here: the indirect data register, the interrupt
//      pending bits (control 0x504 bits 0-1), the engine busy bit (bit 2 of
//      DMA 0x104), the bank completed/submitted counters (control 4*b and
//      0x200+4*b), the tool-busy register 0x1264 while a countdown runs
//      (T2) and the MSI mirror (interrupt 0x58/0x5C/0x60). Stored only, so
//      they read what was last written (0 from power-up): the packetizer
//      interrupt status 0x38 (it does not mirror the event ring), the
//      interrupt-mask registers 0x500 (int_msk, which is also the channel
//      control register) and 0x508 (they mask nothing but the system
//      monitor's alarms, bit 24 of 0x500, V3), and
//      the data engines' control registers 0x04. The engines finish every
//      descriptor before the write that took it returns, so a stop poll
//      finds them idle at once; with the engine_busy_polls option N, the
//      next N reads of an engine's 0x04 after each descriptor it took show
//      bit 2 (busy) set, so the driver's stop-and-wait paths run.
//  W3  Indirect path: a write to control 0xFFC latches an offset into the
//      same control block; a read of control 0x3C returns the register at
//      that offset (0xCAFECAFE when the offset is outside the block). The
//      path works on every card. On a card with the "indirect" option every
//      direct read of the control block except 0x3C, 0xFFC and the bank
//      completed counters 0x000-0x01C answers 0xCAFECAFE (the dump reads
//      those counters directly on every card), register 0xD0 answers
//      0xCAFECAFE on both paths, and 0x120C holds the whole firmware
//      revision. Without the option a revision above 100000 shows as 0xD0 =
//      105900 and 0x120C = revision minus 100000; a revision of 100000 or
//      less shows whole in both (0x120C is never 0, which would read as a
//      card that does not answer). The other blocks are always read
//      directly.
//  W4  Identity defaults pass the driver's checks: version word 7.1.20
//      (0x1208), revision 110000, firmware type 0x1200 (bits 0-6) 3 with
//      0x1240 = 2 on a two-pipeline card, else type 2 with 0x1240 = 1 (a
//      config field may set another type). Type 3 means directly mapped
//      registers, so a card built with the indirect option and type 3 is
//      logged as inconsistent at construction (and still built, so tests
//      can see what a driver makes of it). Tool-busy 0x1264 = 0,
//      incomplete-reset 0xC88 = 0, firmware status words 0x1258 and
//      0x1268 = 0xCAFECAFE, NAND bus status 0x73C with power good
//      (bits 3 and 16) and DCM lock (bit 31) set and no power alert (bit 14).
//      The system monitor reads 40 C (0x510), a core supply of about 1.0 V
//      (0x514, min/max 0x55C), an auxiliary supply of about 2.44 V (0x518,
//      min/max 0x560) and a charged hold-up capacitor (0x550 = 0x5E00),
//      all inside the driver's windows. NAND timing 0x94 (tPROG), 0x90
//      (tREAD), 0xA0 (tSTAT) and 0x98 (read at start, unnamed) hold nonzero
//      defaults. Tests may overwrite any register.
//  W5  The reset register 0x84 and the engine reset/configuration registers
//      are stored only; re-programming a ring's size register is what
//      restarts that ring (R1, E1).
//  W6  Lost bus enumeration (a fault): every window and configuration read
//      answers all ones, writes are dropped, and the card executes and posts
//      nothing.
//
// Command ring
//  R1  DMA 0x120/0x124 hold the ring's bus address, 0x128 its size in bytes
//      (a multiple of 8). Writing 0x128 resets the card's fetch position to
//      the ring's start and forgets announced bytes.
//  R2  The doorbell DMA 0x118 adds the written number of bytes to the bytes
//      announced; a batch that wraps arrives as two writes and is simply the
//      sum. The card fetches whole 8-byte entries from its fetch position in
//      ring order, wrapping at the ring size, and executes each exactly once
//      as a write of its 32-bit value to the BAR offset in its second word,
//      as if the driver had written the window. Announcing more bytes than
//      the ring holds is a driver fault: logged, the excess dropped.
//  R3  The command engine runs while bit 0 of DMA 0x104 is set (0xF903 sets
//      it); while it is clear, in step mode, with the stall fault, or after
//      a queue overflow (Q1), announced bytes wait and bit 2 of DMA 0x104
//      reads 1 (busy). Without those, a doorbell write executes the whole
//      batch before it returns.
//  R4  A ring entry that fails to fetch (address not mapped by the host) is
//      logged and skipped.
//  R5  Writing 0x128 also restarts the pipeline's streams: the packetizer,
//      depacketizer, descriptor and bank counts return to 0, and commands
//      waiting for data and bytes in either data stream are dropped, with
//      the NAND side's waiting flush programs, packetizer output, set-ups
//      and address bytes (N2-N7).
//
// Packetizer, depacketizer, DMA
//  P1  Command words (control 0x300 / 0x340): bits 27-18 packet size in
//      transfer units of kTransferUnit (8) bytes, bits 17-3 packet count,
//      bits 1-0 mode, bit 31 completion report, bit 28 always 1, bit 2
//      always 0. A word without bit 28 or with bit 2 is flagged (logged,
//      counted as malformed) and still decoded. Mode 2 takes its header from
//      0x308/0x30C (0x348/0x34C for the depacketizer) as written before it.
//  P2  A packetizer command in mode 0 or 2 consumes packets x size bytes of
//      host data from the write engine, in order; it completes when all its
//      bytes have arrived. Mode 1 (fill) needs no host data; packetizer mode
//      3 is undefined and treated as fill (logged). Commands complete
//      strictly in order; each completion counts one, and a completing
//      command with bit 31 posts event 0x2D with the cumulative count
//      (23 bits, in bits 8-30).
//  P3  A read runs in the driver's order: depacketizer commands, then the
//      bank's NAND read commands, then the read descriptors. A bank read
//      command (0x190 with low nibble 0, 5, 8 or 9) makes the NAND array
//      append the page's bytes to the pipeline's NAND data stream: 0x180
//      bus units (0x180 + 0x184 for the two-plane read, nibble 5) of the
//      array's module width (8 pads for the default array, which reads
//      erased). Depacketizer commands wait, strictly in order, for that
//      stream as packetizer commands wait for host data: mode 0 and 2 move
//      their bytes from it into the read engine's stream, mode 3 takes and
//      drops them, mode 1 needs no NAND bytes and delivers zeros when it
//      reaches the head. Bytes a read leaves in the NAND stream feed the
//      next read (the driver discards them as its carry). Each completed
//      command counts one; the cumulative depacketizer count is the tag of
//      depacketizer failure events.
//  P4  DMA descriptors: length (bit 31 interrupt) to +0x18, address low to
//      +0x20, address high to +0x24 of the engine; the write of +0x24 takes
//      the descriptor. Write engine = DMA block, read engine = second DMA
//      block. An address or length not a multiple of 8, or a descriptor
//      that crosses a 4 GiB boundary, is flagged (logged, counted) and
//      still executed.
//  P5  Host memory is reached only through the host port. A descriptor the
//      host rejects moves nothing and is logged; the write engine then
//      delivers zeros in place of the data and the read engine drops its
//      data, so the streams stay in step. Either way the descriptor counts.
//  P6  Every read descriptor counts one; one with bit 31 posts event 0x5B
//      with the cumulative read-descriptor count (24 bits) after its data
//      is in host memory. Bit 31 on a write descriptor is recorded only.
//      A read descriptor longer than the read stream gets zeros for the
//      missing bytes (flagged as an underrun).
//  Q1  Queue depths per pipeline: packetizer commands 462, depacketizer
//      commands 462, write descriptors 510, read descriptors 510, NAND
//      commands 462 per bank. A queue holds the commands of its kind that
//      the card has taken and not finished (stream commands waiting for
//      data) plus the ring entries of its kind announced and not yet run
//      (while the ring is stopped, stalled or in step mode they wait in the
//      card's fetch queues). Descriptors and bank commands finish as soon as
//      they run. A driver that lets more in overflows a queue: the card logs
//      it, counts it (queue_overflows, once per overflowing entry) and
//      stalls: its command engine stops (announced bytes wait, busy reads 1)
//      until the ring is re-programmed (0x128). Nothing is dropped.
//  P7  Bank command words (control 0x190, bank in bits 28-31) count one
//      completed command of that bank (control 4*b; submitted at 0x200+4*b,
//      both 24-bit). A word with bit 4 set posts event 0x20+bank with the
//      bank's cumulative completed count (24 bits) in bits 8-31. The NAND
//      array sees the word first and may post a failure record before it.
//  P8  Every other write of the control block, except the indirect-path
//      registers and 0x504, is passed on to the NAND array after it is
//      stored (address cycles, pad selects, transfer lengths, flush program,
//      bank sync 0xD0C, equalisation levels).
//  P10 Stream modes with ECC on (control 0x41C = 4). Packetizer mode 2 puts
//      an 8-byte header before each payload: the high header word (0x30C)
//      then the low word (0x308) plus the packet's index in the command,
//      each little-endian (so byte 0 is the packet kind); the packet size
//      field counts the payload only. Depacketizer mode 2 takes header and
//      payload of each packet from the NAND data stream, compares the
//      header with the expected one (0x34C, 0x348 + index) and delivers the
//      payloads only. At the first mismatching packet of a command it posts
//      0x2C with the packet index (bits 8-15) and the command's tag (bits
//      16-31: its number in the depacketizer count, that is the count after
//      it completes), followed by the record {received low, received high,
//      expected low, expected high}; the payloads are delivered anyway, so
//      the streams stay in step, and one command reports once. Fill (mode
//      1; packetizer mode 3 as fill) hands zeros to the NAND side. In ECC
//      bypass (0x41C not 4, as from power-up) mode 2 adds and checks no
//      header: its bytes move as in mode 0.
//  P9  Writing 0 to control 0x1540 resets the depacketizer count and the
//      bank counts to 0: channel configuration writes it once, before any
//      bank command, and starts its own copies of exactly these counts from
//      0 (also on a restart, which does not re-program the rings). The
//      packetizer and descriptor counts run on.
//
// Event ring and interrupts
//  E1  Interrupt 0x18/0x1C hold the ring's bus address, 0x20 its size in
//      bytes; writing 0x20 resets the card's producer position and the
//      acknowledged count to 0 and drops events still waiting in the card.
//      Interrupt 0x10 bit 0 enables posting; while it is clear, events wait
//      in the card in order.
//  E2  An event is its word, then for record events the record words and
//      the terminator 0x00C0FFEE; the model writes the record and the
//      terminator first and the event word last.
//  E3  No overwrite: the card keeps at most (entries - 65) entries posted
//      and not acknowledged, so neither the driver's last 64 readable
//      entries nor the empty marker at the producer are ever written over.
//      Events that do not fit wait in the card, in order, until an
//      acknowledgement makes room.
//  E4  Interrupt 0x28 acknowledges the number of entries in bits 0-30: the
//      consumer's advance, that is 1 per event plus, for a record event,
//      its words and its terminator. An acknowledgement beyond what was
//      posted is logged and clamped. One that ends inside an event (on a
//      record word or a terminator) is logged and counted
//      (ack_misaligned): a consumer only ever stops between events, so it
//      shows a driver that leaves terminators out of its count.
//  E5  Interrupt 0x14 = 1 holds interrupts; 0 releases the hold. The hold
//      is on from power-up until the driver first releases it. An
//      acknowledgement without bit 31 also releases the hold; one with bit
//      31 keeps it (a pass that goes on).
//  E6  Control 0x504 bit 0 reads 1 while entries are posted and not
//      acknowledged, bit 1 while events wait in the card (E1, E3, delay
//      fault). Writes to bits 0-1 change nothing (the bits are live).
//  E7  The card raises one interrupt when events are pending, posting is
//      enabled and no hold is on; after raising it, it raises no other until
//      the hold is released again (0x14 = 0 or an acknowledgement without
//      bit 31); at that release it raises at once if events are pending.
//      The interrupt is MSI when the MSI capability is enabled, else INTx;
//      the host's bus may override the flavour (it owns MSI state).
//  E8  The card's own adapter-wide events (upsets, 0x5F-0x64) are posted to
//      pipeline 0; an injected event goes to the pipeline the test names.
//      The card's own 0x2D events never set bit 31 (tests inject such).
//  E9  An event injected for the next enable of posting (a test's fault:
//      an error the card raises while the driver brings its rings up) is
//      kept apart, so the ring's set-up (E1) does not drop it; the next
//      write of interrupt 0x10 with bit 0 set queues it behind the events
//      already waiting, and it is posted as they are.
//
// Faults (tests only): lost enumeration (W6); a missing, corrupt or late
// record terminator (the slot keeps the empty marker, gets kBadTerminator,
// or gets the terminator only when held events are released; the producer
// moves on either way); held events (posted only when released); a stalled
// command engine (R3); any event or record injected on a pipeline.
//
// Reset and tool registers
//  T1  The reset register 0x84, 0xC10 and 0xFC are stored only. A write
//      with bit 0 set to 0xC84 (the power-cut simulation register) also
//      clears bit 0 of the incomplete-reset register 0xC88: the pulse the
//      driver gives when it finds a reset incomplete flushes it.
//  T2  The tool-busy register 0x1264 keeps what a tool wrote; a test may
//      make it read a value for a number of reads and then 0 (a tool that
//      finishes), or hold it for good.
//
// Dump registers (status registers the driver only prints; stored as
// written, 0 from power-up, reads change nothing). Field positions, as
// name bit or name low-high:
//  S1  Control block: 0x520 PCIe link: rdst_ep_set 0, rdst_app_set 1, fatal
//      2, rsv 3, poison 4, flow_ctl 5, rx_ovrflow 6, malform 7, ecrc 8,
//      unsupport 9, i_state 10-11, leg_assert 12, rsrc_rdy_n 13, rdst_rdy_n
//      14, rerrfwd_n 15, rnp_ok_n 16, err_cpl_to_closed_tag 17,
//      err_cpl_timeout 18, err_tag_active 19, pcie_interrupt 20, lnk_up_n 21,
//      corr-err 22, non-fatal-err 23, fatal-err 24, unsupp-req-detect 25,
//      aux-pwr-detect 26, trans-pending 27, retrain (bar reset) 28, MSI mode
//      29-30. 0x20 trn_shim_rx: empty 0, bad_wr 1, rx_bad_rd 2, wr_cnt 8-15,
//      rd_cnt 16-23. 0x734 bus_status: busy 0, ready 1, cmd_pending 2, state
//      4-7. 0x73C (D2 bits) jf_status 8-11, cmd_bus 12-13, bank_ready 20-27.
//      0x7DC rd_state 0-3, wr_state 4-7, bank 8-10; 0x7E0 rd_count 0-15,
//      wr_count 16-31; 0x7E4 stall 0, timeout 1, retries 8-15. Bank
//      arbitration 0x738, 0x77C, 0x7A0-0x7B8: grant 0-7, request 8-15, owner
//      16-18, state 24-27. 0x1600 (D7 clock control on type 3) onfi_mode
//      0-3, tog_mode 4-7, fake_valid 8. Queues 0x42C, 0x43C, 0x714, 0x71C,
//      0x708, 0x728 and the per-bank command fifos 0x704, 0x710, 0x740,
//      0x744, 0x780-0x78C: count 0-9, full 30, empty 31; queue states 0x430,
//      0x440: state 0-3, bank 4-6; 0x720, 0x748: state 0-3, mode 4-5.
//      Per-bank status 0x700, 0x760-0x768, 0x76C-0x778 (banks 0-7): busy 0,
//      ready 1, fail 2, cmd 8-15, outstanding 16-23, state 24-27; status_st
//      0x730, 0x754-0x75C, 0x790-0x79C: st_rd 0-3, st_wr 4-7, st_erase 8-11,
//      st_status 12-15, last_status 16-23, wait 24-31; status_st2
//      0x7BC-0x7D8: st_param 0-3, st_eq 4-7, param_count 8-15. Address
//      queues 0x70C (banks 0-3) and 0x718 (4-7), data queues 0x1844 and
//      0x1848 likewise: bank b in byte b mod 4, count 0-5, full 6, empty 7.
//      0x750 jf status1: sw_ovr_cnt 0-7, sw_empty 8, sw_full 9, ovr_cnt
//      16-23, empty 24, full 25; 0x74C jf check: checked 0-15, corrected
//      16-30, failed 31. 0xC24 SEU: enable 0, detected 1, parity single 8,
//      multi 9, count 16-31. Plain words: 0x80, 0x100, 0x103C, 0x1040,
//      0x153C, 0x1550-0x1578 (AF/AS), 0xC28, 0x1700, 0x1410-0x1440 (PCI
//      status counters).
//  S2  DMA common (interrupt block): 0x80 CMD/CMPL queue (cmd_enable 0,
//      cmpl_enable 1), 0x84 status, 0x88 version, 0x90-0xA0 completion
//      queue (0x94: unread 0-23, state machine 24-31). Write engine (DMA
//      block) and read engine (second DMA block), engine offsets 0x30
//      capabilities, 0x34 control and status copy (run 0, busy 2, error 4;
//      the live control register 0x04 is never read by the dump, since its
//      busy polls count, W2), 0x38/0x3C descriptor overflow count (64-bit),
//      0x40 hw time, 0x44 completion interrupts, 0x48 completed bytes, 0x4C
//      descriptor interrupt, 0x50 debug, 0x54 count 0, 0x58/0x5C/0x68
//      descriptor fifo lo/hi/count, 0x6C state, 0x70 remaining bytes, 0x74
//      engine state (read engine: data_ready 4), write engine only 0x78-0x88
//      completion status words and tag match. Command engine (DMA block
//      +0x100): 0x130 capabilities, 0x134 status, 0x140 hw time, 0x148
//      completed bytes, 0x150-0x174 queue, fifo, pointer, arbiter, state and
//      byte words.
//
// Board (card/board.h)
//  B1  One I2C bus per card, reached through control register 0x1010 of
//      each pipeline: bit 0 connects that pipeline's port to the bus (a
//      port with bit 0 clear releases both lines), bits 1 and 2 drive SCL
//      and SDA (1 releases), bits 3 and 4 read the lines. The lines are the
//      wired-AND of every connected port and the addressed device; writes
//      to bits 3 and 4 are ignored. The register keeps bits 0-2 as written.
//  B2  Devices sample SDA on the rising edge of SCL and change it after the
//      falling edge; SDA falling while SCL is high is a start (also a
//      repeated start), SDA rising while SCL is high a stop. A device
//      acknowledges its address (bit 0: read) and every byte written to it;
//      an address no device claims is not acknowledged, and the transfer is
//      ignored up to the next start or stop. Reads go on while the master
//      acknowledges. Timing is not checked: only the order of edges counts.
//      Clock stretching (a test knob) holds the SCL reading low for a
//      number of register reads after each rising edge.
//  B3  Register devices (the multiplexer at 0xE0, plain devices such as the
//      board id at 0x88) take the first written byte as a register pointer;
//      later bytes are written at the pointer, reads come from it, and the
//      pointer moves on by one after each byte and survives a stop. The
//      multiplexer's register 1 only stores its control byte; every device
//      stays reachable whatever it selects.
//  B4  Manufacturing-information EEPROMs of 1 KiB at 0xA0, 0xA8 and 0xB0
//      (absent until a test adds them), each answering four device
//      addresses (base + 2 x page, page 0-3) of 256 bytes; the pointer
//      wraps within its page. Erased bytes read 0xFF. Writes are taken only
//      while the write protection is open; with it closed they are
//      acknowledged and dropped.
//  B5  Write-protect register 0x100C: bit 0 written 1 closes, 0 opens the
//      protection; bit 31 reads 1 while closed. It starts closed. A test
//      can make the protection stuck (writes no longer move it).
//  B6  Board power controller at 0xDE: the four command bytes 0x04, 0x00,
//      0x3C | (reg >> 10 & 3), reg >> 2 & 0xFF select a 32-bit register;
//      a read transfer then returns it most significant byte first.
//      Register 0x63C reads 0x4 by default (external power connected);
//      unknown registers read 0.
//  B7  Word-read port over a 32 MiB NOR flash (erased words 0xFFFF): 0x1400
//      holds the word address; writing 5 to 0x1408 latches that word into
//      0x1404, which reads it in bits 0-15 until the next strobe.
//  B8  Default devices beside those: the LED controller at 0xC4 (plain
//      register device, registers 1-5: generator periods and duties, the
//      selector), the board temperature sensor at 0x98 (plain register
//      device; register 0 reads 40, the degrees C; 9, 10 and 17 are plain
//      registers) and the PCIe power monitor at 0x80. Each can be removed
//      (its address then goes unacknowledged). The run-mode device 0x88
//      and the boot-loader device 0x8A (register 16, 4 bytes) are plain
//      register devices a test adds.
//  B9  The power monitor takes a register pointer, then 16-bit values most
//      significant byte first (a write is taken when its second value byte
//      arrives; a third byte is not acknowledged); reads return the
//      pointed register high byte first. Unwritten registers read 0. A
//      test can name registers whose writes are refused: the second value
//      byte is then not acknowledged and nothing is stored.
//  B10 The NOR flash behind the B7 port is a chip of the basic command
//      set (card/nor_flash.h): writing 3 to 0x1408 (held for several
//      writes: the first one counts) is a write cycle of the low 16 bits
//      of 0x1404 at the word address of 0x1400; 5 a read cycle of what the
//      chip shows. Commands: 0xFF read array, 0x90 identifier (block word
//      0 the maker code 0x0089, word 1 the device id: 0x8919 by default,
//      0x891C a test selects), 0x70 status, 0x50 clear status, 0x20 then
//      0xD0 block erase, 0x60 then 0xD0 unlock (0x01 lock), 0xE8 then the
//      word count minus 1, the words (each at its own address, inside the
//      block 0xE8 named) and 0xD0 a buffered program of up to 32 words.
//      Erase, program and the status commands show the status register
//      (bit 7 ready, always set: operations complete at once; 5 erase
//      error; 4 program or unlock error; 1 block locked). Block maps:
//      0x8919 has 255 blocks of 128 KiB, then four of 32 KiB from
//      0x1FE0000; 0x891C four of 32 KiB from 0, then 255 of 128 KiB. A
//      programmed bit only goes from 1 to 0; only an erase brings it back.
//      Erasing or programming a locked block fails with bits 5 (4) and 1.
//      A test can lock blocks and make the next k erases, programs or
//      unlocks fail with their bit; errors stay until 0x50.
//  B11 JTAG port (control registers 0x800 enable, 0x804 TCK, 0x808 TMS,
//      0x80C TDI, 0x810 TDO bit 0; card/jtag_port.h; present when a test or
//      --card-feature jtag adds it, else plain stored words): while 0x800
//      holds 1,
//      each rising edge of TCK moves a TAP state machine with TMS and
//      shifts TDI into the instruction or data register of a chain a test
//      describes (instruction length, data-register length per
//      instruction, the value a capture loads). TDO shows the bit that
//      would shift out next (the capture in Capture-IR is 0b01 in the low
//      bits). The default chain: a 26-bit instruction register, after
//      instruction 0x0003FBFF a 33-bit data register that captures
//      0x1EA0B2126; any other instruction selects a 1-bit bypass. 0x088
//      (also the upset acknowledge) is a stored word the programmers use
//      as program-done.
//  B12 Board management processor (a test or --card-feature smp adds it;
//      card/smp_device.h): an application at 0x88 (registers 1-3 the
//      version bytes, 4 mode, 5 status; command 0xF0 (the byte 0xF0 as the
//      register, then any value) enters the bootloader) and its bootloader
//      at 0x8A (a register pointer, then bytes; register 2 reads
//      0 (ready), 0x10 the version as 4 bytes (three, most significant
//      first, then 0), 0x11 the page size as 4
//      bytes (two little-endian, then 0), 0x12 the page index written most
//      significant byte first, 0x13 the page data, 0x1A mode; commands
//      written as a register with a value: 0x15 begin, 0x14 write the page
//      loaded, 0x16 end, 0x19 start the application). Only one of the two
//      answers at a time. The image received is kept; after 0x19 the
//      application reports the version a test set for that image (or the
//      version it had when none was set; on a served card the image's
//      first three bytes). The base image pair answers at
//      0x8C/0x8E the same way. Faults: the next k page writes fail (the
//      0x14 command is not acknowledged), a silent application (enters
//      nothing), no bootloader.
//  B13 The upset-address text: each read of 0x1B04 yields the next
//      character of the text a test set in bits 0-7 with bit 31 clear; once
//      the text is used up (or when none was set) reads give bit 31 alone.
//      The throttle registers 0x94, 0x90 and 0x98 are stored registers.
//  B14 Sensor devices (class 4 and 5 boards, at 0x88 and 0x8C; a test adds
//      them): a register pointer, then reads from it: 0x10 the temperature
//      table's length in bytes, 0x11 the table, 0x12 and 0x13 the same for
//      power; entries of 5 bytes (id, value as 32 bits little-endian); a
//      read goes on from the pointer's start at each start condition and
//      gives 0 past the table's end.
//  B15 PDI port over the controller AVR (card/pdi_port.h; a test or
//      --card-feature smp adds it, else plain stored words): 0x880 written
//      0x300 enables, 0 disables (the session ends: NVM locked, reset
//      released); it reads 0x300 while enabled with bit 1 set while a
//      received byte waits (bit 0, transmit busy, never: bytes go at
//      once); 0x884 written while enabled is a byte to the instruction
//      decoder, read the next received byte (0 when none). Instructions:
//      LDS/STS with address and data sizes from their low bits, LD/ST by
//      pointer (*ptr, *ptr++, the pointer itself), LDCS/STCS (status 0:
//      bit 1 NVM enabled; reset 1: 0x59 written holds the processor in
//      reset, reads 1 while held), KEY (the 8-byte NVM key enables the
//      NVM), REPEAT (the next pointer instruction runs count + 1 times; a
//      store that starts a page operation ends the repetition). NVM
//      registers 0x10001CA command, 0x10001CB control A (1 runs 0x26
//      erase the page buffer, 0x40 chip erase: application, boot and the
//      lock byte 0x8F0027), 0x10001CF status (never busy). A store under
//      0x23 loads the 512-byte page buffer; under 0x25, 0x2D or 0x1A it
//      writes the buffer to that store's page of application (0x800000,
//      128 KiB), boot (0x820000, 8 KiB) or user signature (0x8E0400, 512
//      bytes) memory; under 0x18 it erases the user signature row; STS
//      under 0x4C writes a fuse (0x8F0020-0x8F0027). Loads read under 0x43
//      flash, 0x01 the user signature, 0x07 the fuses; erased bytes are
//      0xFF. Faults: the port does not answer (reads 0xFFFFFFFF) or is
//      absent in the firmware (reads 0xCAFECAFE), writes ignored; the next
//      k page writes store their first byte with bit 0 flipped.
//  B16 Option-ROM area: kOptromAreaBytes (1 MiB) of the NOR flash (B7,
//      B10) from the offset that the option-ROM base register 0x1248
//      (control block, pipeline 0) holds: kOptromDefaultBase (0xA00000)
//      from power-up, stored as written like the other identity words
//      (W2). The area is plain NOR: whatever is programmed there is the
//      option ROM the host would load. Software looks for the register
//      only on firmware type 3 (0x1200 bits 0-6); on other cards it is a
//      word nobody reads. The expansion-ROM BAR states the area's size
//      (C2).
//
// System monitor and power monitor (card/card_model.h, sysmon.cpp)
//  V1  Readings: the FPGA temperature as a 16-bit code c in 0x510 bits
//      0-15 with T = c x 504 / 65536 - 273 (the card rounds up, so a whole
//      degree reads back whole); the core and auxiliary supplies in 0x514
//      and 0x518 as a 10-bit value in bits 6-15 of 3000 mV full scale; the
//      capacitor in 0x550 as a 16-bit code of 1000 mV full scale. The
//      highest temperature code since power-on (the power-up reading
//      included, so never below the current one) is in 0x510 bits 16-31; 0x55C and 0x560 hold the lowest supply code in bits 0-15 and
//      the highest in 16-31. A reading a test never set (sysmon_set or
//      sysmon_ramp) is a stored register as in W4; a set one is rewritten
//      at every window access, on all pipelines.
//  V2  A ramp moves its reading towards the target at a constant rate on
//      the host's clock (HostPort::now_ns) and stays at the target.
//  V3  Alarms, checked on every window access while a reading is set:
//      0x100 temperature code at or above 0x51C bits 0-15 (power-up
//      0xC7B4B5C0, 85 C), 0x800 temperature at or above 125 C, 0x200 core
//      code outside 0x5111-0x5999, 0x400 auxiliary code outside
//      0xCAAA-0xE000, 0x3000 capacitor code below 0x54C or above 0x548
//      (power-up 0 and 0xFFFF: never). Each alarm fires once as its reading
//      leaves its window and again only after it came back (a window the
//      driver moves around the reading counts as coming back). The alarms
//      that fire in one check go out as one event word 0x5E | status on
//      pipeline 0 (status bits 8-13 of the word); while bit 24 of 0x500
//      (pipeline 0) is set they are not reported (the crossing is still
//      taken, so it does not come later).
//  V4  The readings are the card's (one FPGA) and show in the registers of
//      every pipeline; the set-points, the capacitor window and the mask
//      bit that count are pipeline 0's.
//  V5  PCIe power monitor measurement: with the board's draw set (power P
//      mW at bus voltage U mV, current I = P x 1000 / U mA) registers 4, 9
//      and 10 read 2 U, 6 reads I x 32767 / 40000 (at most 32767), 7 and
//      8 read I / 10, 11 reads P x 19660 / 480000 (6 and 11 rounded up;
//      all saturating at 0xFFFF), whatever is written to them; other
//      registers are stored. Register 20 holds the
//      limit, its high byte in units of 600 mW.
//  V6  Power alert: while control 0xC00 of pipeline 0 is nonzero and the
//      monitor is armed (0xC04 written 1 since its last alert; not armed
//      from power-up), a draw above the limit sets 0x73C bit 14 of pipeline
//      0, posts 0x62 on pipeline 0 and disarms. Arming clears bit 14.
//
// Management processor (card/mgmt_proc.h; absent unless the board enables it;
// --card-feature smp enables it with the default topology of M8)
//  M1  Presence: bit 28 of 0x1204 reads 1. 0x1018 read pops the next byte
//      the processor sent (0 when none), write queues one byte to it;
//      0x1020 bit 0 reads 1 while nothing waits to be read, bit 3 while the
//      transmit queue holds kTxDepth (16) bytes; a byte written to a full
//      queue is lost. Every read of 0x1020 first lets the processor take
//      the whole queue (unless the stalled fault holds it).
//  M2  Bit 27 of 0x84 is the processor's reset line: each rising edge
//      counts one reset and empties both queues and the frame being taken.
//  M3  Frames as the driver's link defines them: "C!", version 1,
//      destination and source (length 1-8, path), three header bytes,
//      payload length and payload, a 16-bit checksum (one's complement of
//      the one's-complement sum of the little-endian 16-bit words of all
//      bytes before it; an odd last byte is a low half), every 'C' after
//      the first byte doubled on the wire. A 'C' followed by another byte
//      inside a frame starts a new frame. A frame with a bad version or
//      checksum, or longer than 99 bytes, is dropped. Such a frame, one cut
//      by a new frame start and a byte lost to the full queue are broken
//      frames: a driver fault, counted as "card.mgmt_broken_frames" (two
//      senders whose bytes interleave on 0x1018 leave them).
//  M4  The processor answers only frames of type 3 (kv). A kv command 0
//      read addressed to the root (path 0) is an address request: counted;
//      ignored until `address_after_resets` resets have been seen; else
//      answered from the root with {0, ack, L + 1, seq, 0, L, path} to the
//      frame's source (negative reply, header byte 0 bit 1, with the
//      address-refused fault). Every answer has header byte 0 bit 0 set.
//  M5  Every other kv frame goes to the node whose path is its destination
//      (no such node: no answer). The answer swaps header bytes 1 and 2,
//      comes from the node to the frame's source and carries {command,
//      flags | ack, n, sequence, object} and n data bytes: read commands 1
//      (the 31-byte node record), 7 (1 KiB per selector = object >> 24, at
//      the low 24 bits; a selector the node does not hold is not
//      answered), 8, 9, 0x22 (tables of 5-byte entries), 30 (the 9-byte
//      descriptor; none: no answer), 32 (the power limit's 8 bytes), 5
//      (status: the header alone, n = 0; the root answers it too); at
//      most the asked length and 64 bytes from the object offset. Writes
//      (flags bit 0) of any command are recorded and acknowledged; 7 and 32
//      are also stored.
//  M6  Node record bytes: 0 path length, 1 type, 3-6 capability word, 12
//      count, 14 NAND-present mask, 15-18 application and 19-22 boot
//      versions (little-endian); the rest 0.
//  M7  Faults: silent (nothing answered), stalled (the transmit queue never
//      drains), negative kv answers (header byte 0 bit 1, no data, nothing
//      stored), a sequence skew added to read
//      answers and write acknowledgements, a skew added to the count of
//      address answers, answers sent with version 2, destination length 9
//      or a wrong checksum, and raw bytes a test injects (an unsolicited
//      address assignment, for example).
//  M8  The controller AVR (a node with an AVR, B15's NVM controller):
//      opcode 19 writes of the pair {command, value} at an address (0
//      writes the fuse byte there, 2 selects the chip erase and holds the
//      processor in reset, 1 runs the erase, 4 runs page command `value`
//      at the address, 3 ends: the processor runs) and opcode 18 writes
//      of data into flash or the user signature row, page by page keeping
//      the rest of each page; a request it cannot run gets a negative
//      acknowledgement. The default topology a test can choose: the card
//      at {1,1,1}, a role-2 node at {1,1}, the controller AVR at {1}.
//
// Upstream bridges (card/pci_bridge.h)
//  U1  A root port (vendor 0x7E50, not ours) on bus 0 over bus N (N = 1 by
//      default, the root port's device number); optionally a switch of
//      vendor 0x10B5 between: upstream port on bus N, downstream port on
//      bus N + 1, the card on bus N + 2. Each bridge has a PCI
//      Express capability at 0x40 whose Device Status bits 0-3 are
//      write-one-to-clear; tests raise them.
//  U2  Each bridge's capability also shows its port type (root port 4,
//      switch upstream 5, downstream 6) and "slot implemented" (bit 8 of
//      the capabilities register; the root port's slot by default, not
//      the switch's ports), Device Capabilities with a captured slot power
//      (0 by default), Link Capabilities (+12) and Link Status (+18) with
//      speed in bits 0-3 and width in bits 4-9 (by default 3 and 16), and
//      Slot Capabilities (+20) with the slot power value in bits 7-14 and
//      its scale in bits 15-16 (by default 25 and 0: 25 W), 0 without slot.
//
// Media store
//  M1  The NAND contents live in a sparse file whose bytes are stored
//      inverted, so a hole (never written) reads as 0xFF; an erase stores
//      erased bytes in place. An
//      existing file keeps its data; one larger than the card is refused
//      unless what follows the NAND's bytes is this card's hold-up area (M3).
//  M2  The file of a NAND array (card/nand_model.h) is a row of pad pages
//      of pad_page_bytes each, numbered pipeline, bank, erase block, plane,
//      pad, page (the last the fastest): pad page (pl, b, e, p, d, r) lies
//      at ((((((pl x banks + b) x blocks + e) x planes + p) x pads + d) x
//      pages + r) x pad_page_bytes, so an erase of one pad is one range.
//  M3  A host process that dies (killed, crashed) with the card in it: both
//      card kinds keep in the media file every program and erase the card
//      completed before the process died. After the NAND's bytes the file
//      holds the hold-up area: what the hold-up power of N14 would write
//      out, per pipeline the write buffer's bytes, the waiting flush
//      programs, the flush-program and write set-up entries the driver had
//      announced in the ring and the card had not run (with the flush
//      set-up its registers held so far), and whether power-cut detection
//      was armed (with the filler byte, ECC mode and pad groups the
//      write-out takes). The area is current when the card completes the
//      command that changed it: it is saved before the card posts any event
//      and before any of its entry points returns. A clean stop of the card
//      clears it (the file is cut back to the NAND's bytes); a file of the
//      NAND's size holds nothing saved. Opening a file whose area holds
//      saved state runs, before the card takes any command (so before its
//      first enumeration), the hold-up power's write-out of N14 for each
//      pipeline whose detection was armed: with power-cut flush every write
//      the card acknowledged survives. It is discarded otherwise: what a
//      power cut loses is lost. The area ends once the write-out is done; a
//      page it programs again that the card had programmed, in whole or in
//      part, keeps the same bytes and is not a double-program fault. A
//      program under way when the process died may leave its page
//      part-written: it reads as a program the power cut halfway (N14's
//      tear: no chunk of it decodes unless every pad got its bytes). Pages
//      whose parity a benchmark let the card owe (set_parity_owed) are
//      outside this: they are whole only after a clean stop.
//  M4  Media fixtures (tests; card/media_fixtures.h): a media file may be
//      written, while no card holds it, with what older drivers left on
//      one-plane cards: pages laid over the pads as a program would lay
//      them (N10) with the layout the driver reads a block by before the
//      block has a map entry (every pad good, the parity pad seed 0 picks,
//      the most whole raw chunks that fit), either in the array's ECC
//      chunks (read back with ECC on) or as raw bytes in 11-bit codewords
//      (read back in ECC bypass); older maps, erase-block headers with
//      usage data, and MAC areas naming pads of another controller layout.
//      The card reads such media as any other: nothing of it is special.
//
// NAND arrays (card/nand_model.h)
//  N1  Shape, per pipeline: banks, planes (1 or 2), pads per bank and plane,
//      erase blocks per chip, pages per erase block, bytes per pad page, the
//      chunk code. Default, the golden card: 4 banks, 1 plane, 8 pads, 64
//      erase blocks, 128 pages of 8192 + 448 bytes, code 7675/7168 (896 data
//      bytes in 960 raw bytes). All configurable.
//  N2  Every write the NAND command emitters make reaches the array: the
//      per-bank address register 0x91C + 32 x bank takes one address byte
//      per write, repeated in all four byte lanes (lanes that differ are a
//      fault), kept until the bank's next command word; 0x180/0x184 and
//      0x194/0x18C hold the transfer lengths (bus units) and pad selects of
//      plane 0 and plane 1; 0xD04/0xD08, 0xDC0-0xDC8 (plane 0) and
//      0xDCC-0xDD4 (plane 1, one row byte per register, low first) and the
//      pad selects belong to the next flush program. A one-plane flush
//      program takes its pad select from 0xDB8; a two-plane one takes
//      plane 0 from 0xDBC and plane 1 from 0xDB8. Equalisation writes
//      (0x1820, 0x1824 + 4k) are taken and change nothing.
//  N3  Row address (3 bytes, low first) = page row | block part << page
//      bits, block part = erase block x planes + plane; page bits are the
//      fewest that hold the pages per erase block unless configured. The
//      card has no die select: a block part at or beyond blocks x planes is
//      outside the chip. Column address (2 bytes, low first) = the per-pad
//      byte at which the transfer starts. A two-plane command takes its
//      erase block and page row from the plane-1 address; the plane-0
//      address is only a die select there (two-plane mode 2 reduces it to
//      one bit), and mode 3 gives both in full: the card does not decode it.
//  N4  Bank command words (0x190, bank in bits 28-31) and their address
//      bytes: 0x07CFFFF2 reset (0 bytes), 0x07EFFFFB bare command (0),
//      0x07EFFFF3 erase one plane (3: the row), 0x07EFFFF7 erase two planes
//      (6: plane-0 row, plane-1 row), read family 0x07E07C00 with low
//      nibble 0 (5: column, row), 8 cache continuation (5, or 2 when the
//      row is the bank's last read), 9 one plane of a two-plane
//      continuation (5), 5 two planes (10: column and row of plane 0, then
//      of plane 1), 0xD set read levels (3 or 5, no data). Bit 4 asks for
//      the bank's report (P7); bits 5-9 name a substituted pad (31: none).
//      Another count of address bytes is a fault and the command moves no
//      data (it still counts, P7); an unknown word is a fault.
//  N5  Write set-up (per plane, in plane order): 0x1548 = (bus bytes / 8)
//      << 16 | raw bytes of the plane / 8, 0x1580 the data-pad mask, 0x1584
//      the parity pad (0xFFFFFFFF none). Read set-up (per plane that holds
//      part of the read, in plane order): 0x1558 = (bus bytes / 8) << 16 |
//      bytes read from the plane / 8, 0x1588 the data-pad mask, 0x158C the
//      start word (bits 0-6 the byte offset E within the first per-pad row
//      group; bits 30-31, the RBER request, K5).
//  N6  0xD00 (flush program: 0x07EFFFF1, or 0x07EFFFFE for the final page,
//      one plane; 0x07EFFFF6 two planes) takes the write set-ups, lengths,
//      rows and pad selects written since the last one and waits; it counts
//      nothing. Set-ups that do not match its planes, or missing row bytes,
//      are faults.
//  N7  A bank sync (0xD0C, the driver writes 0x37) programs the oldest
//      waiting flush program with the next page-data bytes of the
//      packetizer output (P10), counts one completed command on that
//      program's bank and posts 0x20 + bank with the bank's count. The page
//      takes, with ECC on, (sum of the planes' raw bytes / raw chunk) x
//      chunk data bytes, without ECC the raw bytes. Fewer bytes waiting is a
//      fault (the missing bytes stay erased); a bank sync with no flush
//      program waiting is a fault.
//  N8  Program: with ECC on, each chunk of data is encoded (B1-B3) and the
//      codewords follow one another from raw byte 0; raw bytes after the
//      last whole chunk stay erased. Raw byte x of the page lies in plane 0
//      when x is below plane 0's raw bytes S0, else in plane 1 at i = x -
//      S0 (i = x in plane 0); with D the data pads of that plane's mask it
//      lies on the (i mod D)-th lowest data pad at per-pad byte i / D. (The
//      driver numbers plane-1 columns on from plane 0's: its column S0 / D
//      + 1 + j is plane-1 pad byte j.) The parity pad's byte j is the XOR
//      of byte j of the data pads that hold a byte there. Only selected
//      pads are programmed; a data pad outside the pad select is a fault. A
//      transfer length below the per-pad bytes, ceil(S / D), is a fault
//      (the page is still programmed). Programming ANDs the new bytes into
//      the pad page; a pad page that was not erased is a fault (double
//      program), its bytes ANDed. Outside the chip nothing is programmed.
//  N9  Erase: the selected pads (0x194, and 0x18C for plane 1 of a
//      two-plane erase) of the erase block read 0xFF, every page.
//  N10 Read: for each plane part, raw plane offset t = column x D + E with
//      D the data pads of the read set-up's mask, for the set-up's byte
//      count. Parts of a two-plane read (nibble 5) are the planes whose
//      transfer length is not 0, in order; a one-plane read's plane is the
//      row's. The parts' raw bytes, plane 0 first, form the read span; the
//      driver starts a read at a raw chunk boundary, so the card cuts the
//      span into raw chunks from its first byte and hands the data bytes
//      of each (the first chunk-data bytes of each raw chunk; all bytes in
//      ECC bypass) to the depacketizer, whose commands check nothing more
//      (the ECC engine checks and corrects each chunk first, K2). A
//      transfer length below the per-pad bytes ceil((w + E) / D), or a
//      span beyond the pad page, is a fault. A read with a substituted pad rebuilds that pad's bytes as the
//      XOR of the parity pad (the one selected pad outside the data-pad
//      mask) and the other data pads.
//  N11 Faults the driver makes (wrong address-byte count, lanes that
//      differ, short transfer length, set-ups that do not match, short page
//      data, bank sync without program, double program, address outside the
//      chip, unknown word) are logged and counted ("card.nand_faults").
//  N12 Power cut (tests): after power_cut_after(n) the next n program or
//      erase operations of the array happen, each whole; every later one is
//      dropped (its pages keep what they held, the bank still completes)
//      until power_restore(), so a test can stop a driver's write at every
//      step and set the channel up again over the same media file. The
//      array counts the programs and erases that reached it per pipeline
//      and erase block (over all banks).
//  N14 Power loss (tests): after power_loss_at(n) the array's programs and
//      erases counted from 1 go on up to n - 1; operation n is where the
//      power goes: it does not happen (with the tear option it is left half
//      done: a program's page reads uncorrectable, an erase leaves the
//      block's pages uncorrectable), nor does any later one, and from then
//      on the card answers as a lost enumeration (W6) and posts no event,
//      not even those it had not posted yet. When the driver armed
//      power-cut detection (0xC00 all ones and bit 0 of 0xC10) the hold-up
//      power first writes the write buffer out: each page whose flush
//      program waits gets the bytes buffered for it, the last one filled up
//      with the low byte of 0x328 (the filler pattern configuration
//      writes), and is programmed; otherwise what the buffer held is lost.
//      Buffered bytes past the last waiting page (the driver posts the next
//      page's flush program after the data that starts it) get their pages
//      from the command ring: the hold-up power takes, in ring order, the
//      entries the driver had announced and the card had not run that
//      write this pipeline's flush-program registers (0xD00-0xDD4 without
//      the bank sync 0xD0C) or write set-ups (0x1548, 0x1580, 0x1584), and
//      no other entry (no data movement, bank sync, NAND command or
//      event), until every buffered byte has a page; bytes left without
//      one are lost.
//  N13 Scrambling: the card stores data as it receives it (scrambling is
//      the identity here). The scrambler controls 0x424 (writes) and 0x434
//      (reads) keep what is written (W2). The seed words written to 0x428
//      and 0x438 are recorded in order; each is given the page of the next
//      program (0x428) or read (0x438) of its pipeline.
//
// Hardware ECC, raw bit-error reports and command failures
//  K1  ECC engine registers (control block), set at power-up from the
//      array's chunk code and stored as written: 0x1100 bits 0-15 the event
//      mode (0), bits 16-31 the expected-bits value (kDefaultExpectedBits);
//      0x1104 bits 16-31 n, bits 0-15 k; 0x1108 bits 0-15 t, bits 16-31 the
//      hardware correction H (kDefaultHwCorrection, below t); 0x110C bits
//      0-15 the field size N = 2^m, bits 16-31 a further engine parameter
//      (0). The engine always decodes with the array's own code; of the
//      written values it uses only t = 0 (checking off: nothing corrected,
//      no records, no counted bits) and H, clamped to t.
//  K2  Control 0x420 bit 0 turns hardware correction on (0 from power-up).
//      With ECC on (0x41C = 4) each whole raw chunk of a bank read is
//      checked: all 0xFF is erased and clean; a codeword is clean; else,
//      with correction on, a chunk whose locator has degree L <= H and L
//      roots inside the codeword is corrected in place (data and parity
//      bits) before its data bytes go to the depacketizer. Every chunk with
//      errors the card did not correct leaves as read and gets a checkbytes
//      record: event word exactly 0x0000000F, record word 0 the chunk's tag
//      (bits 0-23), then the packed odd syndromes of the raw chunk as read
//      (B4), bytes little-endian in ceil(t x m / 32) words, zero padded
//      (ecc::checkbytes_words(t, m) words in all). 0x500 masks nothing.
//  K3  Chunk tags: a per-pipeline count, 1 after power-up and after each
//      write of 0 to 0x1540; every whole raw chunk of a bank read's span
//      takes the count as its tag and advances it by one (24 bits), in ECC
//      bypass too, so the i-th chunk of a read has the tag (count before
//      the read) + i, as the driver's chunk-report stream counts.
//  K4  A record or report of a read is posted once every byte of the read's
//      output up to the chunk's last data byte (for an RBER report the
//      read's last byte) has left the card: consumed by a depacketizer
//      command and, when delivered, written by a read descriptor (or
//      refused by the host). It is posted after that descriptor's data and
//      before its 0x5B event, so corrections land after the data and before
//      the read completes. A ring restart (R5) drops what waits.
//  K5  RBER reports: 0x1528 bit 0 enables them (0 from power-up); every
//      write of 0x1528 resets the report sequence to 0. A bank read whose
//      last read set-up (in plane order) has start-word bits 30 and 31 set
//      posts event 0x30 (argument 0) after its chunk records (K4) with the
//      record {sequence, then N words}; the sequence counts up per report.
//      N follows the pads in use n: 1-2 -> 8, 3-4 -> 9, 5 -> 10, 6 -> 12,
//      7-13 -> 14, above 13 -> n, where n is the total pad count the driver
//      last wrote to 0x1538 (the array's pads per bank while it is 0), and
//      24 for a total of 25 (the 24 + 1 layout runs 24 pads). Word j + 1,
//      for j below the data pads D of the read's first set-up, counts the
//      bits the card corrected in this read on the pad that holds the
//      read's j-th raw byte: bits 0-15 (a) bits that read 0 and were 1,
//      bits 16-31 (b) bits that read 1 and were 0, each saturating at
//      0xFFFF; the other words are 0.
//      Uncorrected chunks add nothing (the driver counts what it corrects).
//  K6  Command failures: a program (bank sync) or erase that touches a chip
//      set to fail (a test fault) leaves that chip's pad page as it was and
//      posts event 0x10 + bank before the command's 0x20 + bank, with the
//      record {bank command number, plane-0 line, plane-1 line}: word 0
//      bits 0-23 the bank's completed count that the failed command reaches
//      (its number in the bank's command stream), each line one status
//      byte per pad of the total pads (0x1538 as for K5, without the
//      24 + 1 rule): kStatusGood 0xE0, kStatusFail 0xE1 for a failing chip,
//      padded with 0xE0 to a multiple of 4 bytes; two lines even on a
//      one-plane card. Event bit 30 is always clear.
//  K7  Faults (tests): bit errors kept per pad page (a read sees them on
//      that pad, so pad substitution rebuilds around them) until the block
//      is erased on that pad or the test clears them; an uncorrectable
//      chunk (t + 1 errors spread over the data pads); failing chips for
//      programs or erases; a packet header corrupted for the next checked
//      packets of the depacketizer, or on the media (the data rewritten and
//      re-encoded, so only the header check sees it); the missing record
//      terminator (TerminatorFault).
//  K8  The card counts the CPU time the calling threads spend in its entry
//      points (window, configuration space, ring steps, injections), an
//      entry reached from inside another once, for benchmarks: when its
//      configuration asks for it (count_cpu_time).
//  K9  Faults for the next operations of a kind (tests): a count k armed
//      for one kind goes down by one each time the array performs such an
//      operation, so the same commands meet the same faults. Page reads
//      (the bank reads N10 performs) whose raw span holds the armed raw
//      chunk (counted from the span's first byte; the first by default)
//      get, for that read only, the given number of correctable bit
//      errors, or t + 1 errors no decoding of the code corrects, spread
//      over the chunk's codeword before the ECC engine checks it (K2); a
//      read that does not hold the chunk passes and is not counted.
//      Programs (bank syncs, N7) and erases (N9) fail on every pad they
//      select, as a failing chip does (K6: the pad pages as they were, the
//      failure record before the completion); operations a power cut drops
//      and the hold-up power's own programs (N12, N14) are not counted. A
//      new count replaces the one left.
//      The card holds the events of the next k commands it completes: a
//      command is counted at the event that ends it (0x20 + bank, 0x2D,
//      0x5B, each posted only when asked for) and its records posted
//      before that event (0x0F, 0x10 + bank, 0x2C, 0x30) are held with it;
//      other events pass. After the k-th the card stops holding by itself.
//      Held commands are released later, all or a count of each
//      pipeline's, the oldest or the newest first, each with its records
//      ahead of its completion, behind the events already waiting (E1,
//      E3). A ring set-up (E1) drops them; once the power is lost (N14)
//      they are never posted.
//
// NAND chips, direct NAND bus, configuration registers, clock port
// (card/hardware_description.h, card/nand_model.h)
//  D1  A card is described by data (HardwareDescription): its NAND array's
//      shape, the configuration registers the driver reads, and its NAND
//      chips, one per bank and pad of each pipeline, each with 8 ID bytes,
//      a READ STATUS answer (0xE0; 0x60 when write protected), whether it
//      is fitted and whether it fails its reset. An absent bank or pad has
//      no chip. The golden card: firmware type 2 on a direct window, the
//      default array (4 banks, 8 pads), 0x1204 = 8 pads with RBER reporting,
//      0xD4 = 8 (all pads reported as data pads), 0xD8 = 4 hardware banks
//      and 4 per module position, chips 2c 68 00 27 a9 00 00 00, 0x1524 =
//      64 (two planes do not fit), bus clock 0x1234 = 0 (the driver takes
//      125 MHz).
//  D2  Configuration registers set at power-up from the description and
//      stored as written afterwards: 0x1200 bits 0-6 firmware type, 0x1204
//      bits 4-11 total pads, bit 21 equalisation, bit 22 RBER reporting,
//      bits 30-31 scrambling; 0xD4 data pads; 0xD8 bits 16-31 hardware
//      banks, bits 0-15 banks per module position; 0x73C bit 3 power good,
//      bit 16 pgoodR1, bit 31 DCM lock; 0x550 supply; 0x1524 sector
//      overhead (also the two-plane fit value); 0x1224 platform version;
//      0x1238 bit 0 the type-3 option; 0x1234 NAND bus clock in Hz; 0x1038
//      pad-group enable (all ones; while it is 0 a page program moves its
//      data and completes, a failing pad still fails, but no pad page
//      changes); 0xA4 bus wait cycles and the timing
//      registers (0x90-0xA0, 0x19C) keep what the driver writes. These
//      are set only for an array built from a description (an array built
//      from its shape alone sets the ECC registers and 0x1038 only); a described
//      card's firmware type replaces the one of the card's configuration.
//  D3  Direct NAND bus: 0x1780 bit 0 enables it; while enabled each write
//      of 0x1784 is one bus step: bits 28-31 target (bank + 1; 0 none),
//      bits 16-23 the byte, bit 8 drive, bit 5 command latch, bit 4 address
//      latch, bit 1 read strobe, bit 0 write strobe. A rising write strobe
//      with the bus driven latches the byte into every chip of the target
//      bank: a command with the command latch, an address with the address
//      latch, else a data byte. A rising read strobe makes each chip of the
//      target put its next byte out; 0x1788 + 4k then holds the byte of
//      pad 4k + j in bits 8j to 8j + 7 (k below 8). Pads without a chip, and
//      every pad of a target without chips, read 0x00.
//  D4  Chip commands: 0x70 READ STATUS (reads give the status byte), 0x90
//      READ ID with address 0x00 (reads give ID bytes 0-7, then 0),
//      0xEE GET FEATURES and 0xEF SET FEATURES with a feature address and
//      four parameter bytes (data-in for SET; reads for GET). Features
//      0x01, 0x10, 0x91 and 0x92 are kept per chip (0 from power-up);
//      other addresses read 0 and keep nothing. 0xFF resets the chip's
//      command state.
//  D5  Bank reset through the ring (0x190 word 0x07CFFFF2): a bank with
//      every fitted pad resetting well completes as any command (P7); when
//      pads of it are absent or fail their reset, the command failure
//      record (K6) comes first with status 0x00 for absent pads and 0xE1
//      for failing ones, on the plane-0 line only (the driver probes with
//      one plane). A bank a test marks as never completing counts and
//      reports nothing for its reset.
//  D6  A module of 4 banks on a controller of 8 by 8 (0xD8 = 8/8): while
//      0x120 bit 10 is set (the 8 by 8 probe), bank b's reset finds only
//      the pads p with (p mod 4) < 2 for even b and (p mod 4) >= 2 for
//      odd b (the others count as absent); without bit 10 banks 4-7 are
//      absent.
//  D7  Clock port (firmware type 3, the card's 0x1200 bits 0-6 as they
//      read when the control is written): 0x1600 clock control is stored;
//      0x1608 DRP control (bit 25 write, bit 24 strobe, bit 23 reset held,
//      bits 16-22 address, bits 0-15 data): a rising strobe reads (data of
//      the addressed DRP word into 0x160C bits 0-15) or writes the word,
//      then sets 0x160C bit 16 (ready), which the next rising strobe
//      clears first; writing the control with bit 23 set clears bit 17
//      (lock), a write with bit 23 clear after it sets it. The DRP words
//      (128 of 16 bits) start at kDrpDefault. Knobs (CardConfig): a DRP
//      that never becomes ready, a clock that never locks. On other
//      firmware types these registers are plain storage.
//
// BCH codes (card/bch.h)
//  B1  A code (n, k, t, field polynomial p(x), pad bits) is the narrow-sense
//      binary BCH code shortened from 2^m - 1 (m the least with 2^m - 1 >=
//      n): GF(2^m) = GF(2)[x] / p(x) with alpha = x, generator g(x) the
//      product of the distinct minimal polynomials of alpha^1 .. alpha^2t,
//      of degree n - k. Systematic: c(x) = x^(n-k) d(x) + (x^(n-k) d(x) mod
//      g(x)), data coefficient d_b the coefficient of x^(n-k+b).
//  B2  Bit orders. A buffer's bit i is bit i mod 8 of byte i / 8. Bytes
//      order (the short record codes): data bit b is buffer bit b (x^(n-k+b)),
//      parity coefficient x^j is buffer bit k + j, pad bits after it.
//      Rows order (the chunk codes): the codeword is a row of n + pad bits,
//      rows 0 .. pad - 1 pad, row pad + e the coefficient of x^e, cut into
//      W = (n + pad) / 64 words stored last first: row i is buffer bit 64 x
//      (W - 1 - i / 64) + i mod 64. Either way the data bytes (k / 8) come
//      first, unchanged, and the parity field follows.
//  B3  Erased mask: the stored parity field is the parity XOR the
//      complement of the parity field of all-ones data, so erased media
//      (all 0xFF, pad bits included) is a valid codeword of all-ones data.
//  B4  Syndromes of a stored codeword (mask removed): S_a = sum over set
//      coefficients x^e of alpha^(a e); the card packs the odd ones S_1,
//      S_3, .. S_(2t-1), m bits each, least significant first, back to back.
#pragma once

#include <cstdint>

namespace card::hw {

inline constexpr uint16_t kVendorId = 0x7E51;
inline constexpr uint16_t kDefaultDeviceId = 0x1005;
inline constexpr uint32_t kClassCode = 0x018000;

inline constexpr uint64_t kBarSize = 0x20000;
// The option-ROM area in the NOR flash (B16) and the expansion-ROM BAR
// that sizes it (C2).
inline constexpr uint32_t kOptromDefaultBase = 0xA00000;
inline constexpr uint32_t kOptromAreaBytes = 0x100000;
inline constexpr unsigned kMaxPipelines = 2;

struct BlockLayout {
  uint32_t control, dma, dma2, intr;
};
inline constexpr BlockLayout kLayout[kMaxPipelines] = {
    {0x8000, 0x0000, 0x2000, 0x4000},
    {0x10000, 0x0200, 0x2100, 0x4100},
};
inline constexpr uint32_t kControlSize = 0x8000;
inline constexpr uint32_t kDmaSize = 0x200;
inline constexpr uint32_t kDma2Size = 0x100;
inline constexpr uint32_t kIntrSize = 0x100;

inline constexpr uint32_t kTransferUnit = 8;
inline constexpr uint32_t kPacketHeaderBytes = 8;
inline constexpr unsigned kBanks = 8;

// Queue depths of one pipeline (Q1).
inline constexpr uint32_t kPacketizerDepth = 462;
inline constexpr uint32_t kDepacketizerDepth = 462;
inline constexpr uint32_t kWriteDescDepth = 510;
inline constexpr uint32_t kReadDescDepth = 510;
inline constexpr uint32_t kBankCommandDepth = 462;  // per bank
// Module width in pads of the default NAND array (bytes per bus unit).
inline constexpr uint32_t kDefaultModuleWidth = 8;

// The card's BCH codes (B1-B4). Rows: the chunk codes of the data path;
// Bytes: the short record codes, kept for the record formats the driver
// protects with them.
enum class BitOrder : uint8_t { Bytes, Rows };
struct BchCode {
  uint32_t n, k, t;
  uint32_t field_poly;  // primitive polynomial of GF(2^m), bit i = x^i
  uint32_t pad_bits;
  BitOrder order;
};
inline constexpr BchCode kBchCodes[] = {
    {289, 64, 27, 0x211, 7, BitOrder::Bytes},         {232, 64, 26, 0x11D, 0, BitOrder::Bytes},
    {1913, 1792, 11, 0x805, 7, BitOrder::Rows},       {7675, 7168, 39, 0x201B, 5, BitOrder::Rows},
    {8125, 7488, 49, 0x201B, 3, BitOrder::Rows},      {15351, 14336, 73, 0x4443, 9, BitOrder::Rows},
};
inline constexpr unsigned kBchCodeCount = sizeof(kBchCodes) / sizeof(kBchCodes[0]);
inline constexpr unsigned kDefaultBchCode = 3;  // 7675/7168: 896 data bytes in 960 raw bytes

// Magic words.
inline constexpr uint32_t kUnreachable = 0xCAFECAFE;
inline constexpr uint32_t kEmptyEntry = 0xFFAA55FF;
inline constexpr uint32_t kTerminator = 0x00C0FFEE;
inline constexpr uint32_t kBadTerminator = 0xDEAD0BAD;
inline constexpr uint32_t kRevisionBase = 105900;  // 0xD0: revision is 100000 + 0x120C

inline constexpr uint32_t fw_version(uint32_t major, uint32_t minor, uint32_t micro) {
  return (major << 20) | (minor << 10) | micro;
}
inline constexpr uint32_t kDefaultFirmwareVersion = fw_version(7, 1, 20);
inline constexpr uint32_t kDefaultFirmwareRevision = 110000;

// Control (packetizer) block.
namespace ctl {
inline constexpr uint32_t kBankComplete = 0x000;   // + 4 * bank
inline constexpr uint32_t kIndirectData = 0x03C;
inline constexpr uint32_t kIntrStatus = 0x038;
inline constexpr uint32_t kReset = 0x084;
inline constexpr uint32_t kSeuAck = 0x088;
// The same word: maintenance programmers write it 0 before and 1 after a
// run (B11).
inline constexpr uint32_t kProgramDone = 0x088;
// JTAG port (B11).
inline constexpr uint32_t kJtagEnable = 0x800, kJtagTck = 0x804, kJtagTms = 0x808, kJtagTdi = 0x80C,
                          kJtagTdo = 0x810;
inline constexpr uint32_t kTimingProg = 0x094;
inline constexpr uint32_t kTimingRead = 0x090;
inline constexpr uint32_t kTiming98 = 0x098;    // NAND timing, read at start
inline constexpr uint32_t kTimingStat = 0x0A0;  // tSTAT
inline constexpr uint32_t kRevision = 0x0D0;
inline constexpr uint32_t kIntrDisableFc = 0x0FC;
inline constexpr uint32_t kBankXferLen0 = 0x180;
inline constexpr uint32_t kBankXferLen1 = 0x184;
inline constexpr uint32_t kBankCommand = 0x190;
inline constexpr uint32_t kBankSubmitted = 0x200;  // + 4 * bank
inline constexpr uint32_t kPktCommand = 0x300;
inline constexpr uint32_t kPktHeaderLo = 0x308;
inline constexpr uint32_t kPktHeaderHi = 0x30C;
inline constexpr uint32_t kDepktCommand = 0x340;
inline constexpr uint32_t kDepktExpectLo = 0x348;
inline constexpr uint32_t kDepktExpectHi = 0x34C;
inline constexpr uint32_t kChannelCtrl = 0x500;  // channel control register; the same register is the interrupt mask (int_msk)
inline constexpr uint32_t kIntrPending = 0x504;
inline constexpr uint32_t kIntrMiscMask = 0x508;
inline constexpr uint32_t kNandBusStatus0 = 0x73C;
inline constexpr uint32_t kSysmonTemp = 0x510;
inline constexpr uint32_t kSysmonCore = 0x514;
inline constexpr uint32_t kSysmonAux = 0x518;
inline constexpr uint32_t kSysmonCapacitor = 0x550;
inline constexpr uint32_t kSysmonCoreMinMax = 0x55C;
inline constexpr uint32_t kSysmonTempSetpoint = 0x51C;  // bits 0-15: the temperature alarm's code (V2)
inline constexpr uint32_t kSysmonCapHigh = 0x548;
inline constexpr uint32_t kSysmonCapLow = 0x54C;
inline constexpr uint32_t kSysmonMask = 1u << 24;   // in 0x500: system monitor alarms masked (V3)
inline constexpr uint32_t kPowerArm = 0xC04;          // 1 arms the power monitor's alert (V6)
inline constexpr uint32_t kPowerAlert = 1u << 14;     // in 0x73C
inline constexpr uint32_t kSysmonAuxMinMax = 0x560;
inline constexpr uint32_t kBrownout = 0xC00;
inline constexpr uint32_t kPowercut = 0xC10;
inline constexpr uint32_t kFillerPattern0 = 0x328;  // fill byte of the power-loss flush (N14)
inline constexpr uint32_t kFillerPattern1 = 0x32C;
inline constexpr uint32_t kPowercutSim = 0xC84;
inline constexpr uint32_t kIncompleteReset = 0xC88;
inline constexpr uint32_t kFlushProgram = 0xD00;
inline constexpr uint32_t kBankSync = 0xD0C;
inline constexpr uint32_t kIndirectAddr = 0xFFC;
inline constexpr uint32_t kFirmwareType = 0x1200;  // bits 0-6
inline constexpr uint32_t kFwVersion = 0x1208;
inline constexpr uint32_t kVcsVersion = 0x120C;
inline constexpr uint32_t kVcsUid0 = 0x1210;  // .. 0x1220
inline constexpr uint32_t kPlatformVersion = 0x1224;
inline constexpr uint32_t kIdent0 = 0x122C;
inline constexpr uint32_t kIdent1 = 0x1230;
inline constexpr uint32_t kIdent2 = 0x1234;
inline constexpr uint32_t kPipelineCount = 0x1240;
inline constexpr uint32_t kOptromBase = 0x1248;  // B16: NOR offset of the option-ROM area
inline constexpr uint32_t kCountReset = 0x1540;
inline constexpr uint32_t kEccMode = 0x41C;  // 4: ECC on; anything else: ECC bypass
inline constexpr uint32_t kScrambleWrite = 0x424;  // scrambler controls (N13): kept as written
inline constexpr uint32_t kSeedWrite = 0x428;      // seed word of the next program (N13)
inline constexpr uint32_t kScrambleRead = 0x434;
inline constexpr uint32_t kSeedRead = 0x438;       // seed word of the next read (N13)
inline constexpr uint32_t kEccModeOn = 4;
inline constexpr uint32_t kToolBusy = 0x1264;
inline constexpr uint32_t kFwStatus = 0x1258;        // W4: 0xCAFECAFE (not ready)
inline constexpr uint32_t kFwStatusDetail = 0x1268;  // W4: 0xCAFECAFE
}  // namespace ctl

// NAND command interface (control block; N1-N12).
namespace nand {
inline constexpr uint32_t kXferLen0 = 0x180;      // bus units, plane 0
inline constexpr uint32_t kXferLen1 = 0x184;      // bus units, plane 1
inline constexpr uint32_t kPadSelect1 = 0x18C;    // plane 1 of a two-plane command
inline constexpr uint32_t kCommand = 0x190;       // bank in bits 28-31
inline constexpr uint32_t kPadSelect0 = 0x194;
inline constexpr uint32_t kAddrCycle = 0x91C;     // + kAddrCycleStride * bank
inline constexpr uint32_t kAddrCycleStride = 32;
inline constexpr uint32_t kFlushProgram = 0xD00;
inline constexpr uint32_t kFlushLen0 = 0xD04;
inline constexpr uint32_t kFlushLen1 = 0xD08;
inline constexpr uint32_t kBankSync = 0xD0C;
inline constexpr uint32_t kFlushSelect1 = 0xDB8;  // plane 1; the only pad select of a one-plane program
inline constexpr uint32_t kFlushSelect0 = 0xDBC;  // plane 0 of a two-plane program
inline constexpr uint32_t kFlushRow0 = 0xDC0;     // 0xDC0-0xDC8 plane 0, 0xDCC-0xDD4 plane 1
inline constexpr uint32_t kWriteSetup = 0x1548;
inline constexpr uint32_t kWriteDataPads = 0x1580;
inline constexpr uint32_t kWriteParityPad = 0x1584;
inline constexpr uint32_t kReadSetup = 0x1558;
inline constexpr uint32_t kReadDataPads = 0x1588;
inline constexpr uint32_t kReadStart = 0x158C;
inline constexpr uint32_t kEqBank = 0x1820;       // read levels: commits the staged row of a bank (Q1)
inline constexpr uint32_t kEqLevels = 0x1824;     // + 4k: staged level bytes of pads 4k..4k+3 (Q1)
inline constexpr uint32_t kBankSyncValue = 0x37;
// Operations (bits 0-27 of a command word).
inline constexpr uint32_t kOpMask = 0x0FFFFFFF;
inline constexpr uint32_t kOpReset = 0x07CFFFF2;
inline constexpr uint32_t kOpBare = 0x07EFFFFB;
inline constexpr uint32_t kOpErase1 = 0x07EFFFF3;
inline constexpr uint32_t kOpErase2 = 0x07EFFFF7;
inline constexpr uint32_t kOpProgram1 = 0x07EFFFF1;
inline constexpr uint32_t kOpProgram1Final = 0x07EFFFFE;
inline constexpr uint32_t kOpProgram2 = 0x07EFFFF6;
inline constexpr uint32_t kReadFamilyMask = 0x0FE07C00;
inline constexpr uint32_t kReadFamily = 0x07E07C00;
inline constexpr uint32_t kReadSetLevels = 0xD;  // low nibble
}  // namespace nand

inline constexpr uint32_t kNoPad = 0xFFFFFFFF;
inline constexpr uint32_t kStreamAlign = 8;  // unit of the set-up byte counts

// DMA block: write engine at 0x000, command ring engine at 0x100. The read
// engine in the second DMA block uses the engine offsets.
namespace dma {
inline constexpr uint32_t kEngCommand = 0x00;
inline constexpr uint32_t kEngCtrl = 0x04;
inline constexpr uint32_t kEngRxConfig = 0x08;
inline constexpr uint32_t kDescLength = 0x18;
inline constexpr uint32_t kDescAddrLo = 0x20;
inline constexpr uint32_t kDescAddrHi = 0x24;
inline constexpr uint32_t kEngReset = 0x64;
inline constexpr uint32_t kCmdCtrl = 0x104;
inline constexpr uint32_t kCmdDoorbell = 0x118;
inline constexpr uint32_t kCmdBaseLo = 0x120;
inline constexpr uint32_t kCmdBaseHi = 0x124;
inline constexpr uint32_t kCmdSize = 0x128;
inline constexpr uint32_t kEngineRun = 0x1;   // control bit: engine runs
inline constexpr uint32_t kEngineBusy = 0x4;  // control bit: work waiting
inline constexpr uint32_t kDescInterrupt = 0x80000000;
}  // namespace dma

// Interrupt (DMA common) block.
namespace intr {
inline constexpr uint32_t kEventEnable = 0x10;
inline constexpr uint32_t kHold = 0x14;
inline constexpr uint32_t kEventBaseLo = 0x18;
inline constexpr uint32_t kEventBaseHi = 0x1C;
inline constexpr uint32_t kEventSize = 0x20;
inline constexpr uint32_t kAck = 0x28;
inline constexpr uint32_t kMsiAddrLo = 0x58;
inline constexpr uint32_t kMsiData = 0x5C;
inline constexpr uint32_t kMsiAddrHi = 0x60;
inline constexpr uint32_t kEmptyKick = 0x64;
inline constexpr uint32_t kAckKeepHold = 0x80000000;
// Bits of control 0x504.
inline constexpr uint32_t kPendingPosted = 0x1;
inline constexpr uint32_t kPendingWaiting = 0x2;
// Entries kept free so the driver's readable tail and the producer's empty
// marker are never overwritten.
inline constexpr uint32_t kReserve = 65;
}  // namespace intr

// Event codes (low byte of the event word).
namespace ev {
inline constexpr uint32_t kEccCheckbytes = 0x0F;
inline constexpr uint32_t kCommandFailure = 0x10;  // + bank
inline constexpr uint32_t kBankComplete = 0x20;    // + bank
inline constexpr uint32_t kDepacketizerFailure = 0x2C;
inline constexpr uint32_t kPacketizerComplete = 0x2D;
inline constexpr uint32_t kRberReport = 0x30;
inline constexpr uint32_t kEccValidated = 0x31;
inline constexpr uint32_t kReadDmaComplete = 0x5B;
inline constexpr uint32_t kWriteParity = 0x5C;
inline constexpr uint32_t kReadParity = 0x5D;
inline constexpr uint32_t kBoardAlert = 0x5E;  // system monitor alarm, status in bits 8-13
inline constexpr uint32_t kPowerAlertEvent = 0x62;  // power monitor alert (V6), pipeline 0
inline constexpr uint32_t kDcmLockLost = 0x5F;
inline constexpr uint32_t kPoisonPacket = 0x60;
inline constexpr uint32_t kBarLost = 0x61;
inline constexpr uint32_t kUpsetStatus = 0x62;
inline constexpr uint32_t kUpset = 0x63;
inline constexpr uint32_t kUpsetMulti = 0x64;
inline constexpr uint32_t kIgnored = 0x67;
inline constexpr bool adapter_wide(uint32_t code) { return code >= kDcmLockLost && code <= kUpsetMulti; }
}  // namespace ev

// Configuration space.
namespace cfg {
inline constexpr uint32_t kCommand = 0x04;
inline constexpr uint32_t kStatus = 0x06;
inline constexpr uint32_t kBar0 = 0x10;
inline constexpr uint32_t kCapPtr = 0x34;
inline constexpr uint32_t kExpansionRom = 0x30;
inline constexpr uint32_t kMsiCap = 0x50;
inline constexpr uint32_t kPcieCap = 0x60;
inline constexpr uint16_t kCmdIntxDisable = 1u << 10;
inline constexpr uint16_t kStatusInterrupt = 1u << 3;
inline constexpr uint16_t kStatusCapList = 1u << 4;
}  // namespace cfg

// Hardware ECC engine, RBER reports, command failures (K1-K6).
namespace ecc {
inline constexpr uint32_t kEventMode = 0x1100;   // bits 0-15 mode, 16-31 expected bits
inline constexpr uint32_t kCodeLength = 0x1104;  // bits 16-31 n, 0-15 k
inline constexpr uint32_t kCorrection = 0x1108;  // bits 0-15 t, 16-31 hardware correction H
inline constexpr uint32_t kField = 0x110C;       // bits 0-15 field size N, 16-31 further parameter
inline constexpr uint32_t kHwEnable = 0x420;     // bit 0: the card corrects up to H bits per chunk
inline constexpr uint32_t kRberControl = 0x1528;
inline constexpr uint32_t kPadCount = 0x1538;  // total pads the driver runs (K5, K6)
inline constexpr uint32_t kDefaultHwCorrection = 16;
inline constexpr uint32_t kDefaultExpectedBits = 8;
inline constexpr uint32_t kStartRberRequest = 1u << 30;  // read start word (0x158C)
inline constexpr uint32_t kStartLastPiece = 1u << 31;
inline constexpr uint32_t kStatusGood = 0xE0;
inline constexpr uint32_t kStatusFail = 0xE1;
inline constexpr uint32_t kTagMask = 0xFFFFFF;
inline constexpr uint32_t checkbytes_words(uint32_t t, uint32_t m) { return 1 + (t * m + 31) / 32; }
inline constexpr uint32_t rber_entries(uint32_t pads) {
  return pads == 0 ? 0 : pads <= 2 ? 8 : pads <= 4 ? 9 : pads == 5 ? 10 : pads == 6 ? 12 : pads <= 13 ? 14 : pads;
}
inline constexpr uint32_t failure_record_words(uint32_t total_pads) { return 1 + 2 * ((total_pads + 3) / 4); }
}  // namespace ecc

// Configuration registers, direct NAND bus and clock port (D1-D7).
namespace conf {
inline constexpr uint32_t kCapabilities = 0x1204;  // bits 4-11 pads, 21 eq, 22 RBER, 30-31 scrambling
inline constexpr uint32_t kCapEqualisation = 1u << 21;
inline constexpr uint32_t kCapRber = 1u << 22;
inline constexpr uint32_t kDataPads = 0x0D4;
inline constexpr uint32_t kBankCounts = 0x0D8;     // bits 16-31 hardware banks, 0-15 per module position
inline constexpr uint32_t kBankCtrl = 0x120;       // bit 10: the 8 by 8 probe
inline constexpr uint32_t kBankEnable = 0x124;
inline constexpr uint32_t kBankCtrl8x8 = 1u << 10;
inline constexpr uint32_t kBusWait = 0x0A4;
inline constexpr uint32_t kSectorOverhead = 0x1524;
inline constexpr uint32_t kFwOption = 0x1238;
inline constexpr uint32_t kSeuText = 0x1B04;  // upset-address text, one character per read (B13)
inline constexpr uint32_t kBusClock = 0x1234;      // NAND bus clock in Hz, 0: 125 MHz
inline constexpr uint32_t kPadGroupEnable = 0x1038;
inline constexpr uint32_t kPowerGood = 1u << 3;
inline constexpr uint32_t kPgoodR1 = 1u << 16;
inline constexpr uint32_t kDcmLock = 1u << 31;
inline constexpr uint32_t kStatusReady = 0xE0;
inline constexpr uint32_t kStatusWriteProtected = 0x60;
inline constexpr uint32_t kStatusAbsent = 0x00;
}  // namespace conf
namespace dbus {
inline constexpr uint32_t kEnable = 0x1780;
inline constexpr uint32_t kCycle = 0x1784;
inline constexpr uint32_t kData = 0x1788;  // + 4k, pads 4k .. 4k + 3
inline constexpr unsigned kDataWords = 8;
inline constexpr uint32_t kDrive = 1u << 8;
inline constexpr uint32_t kCommandLatch = 1u << 5;
inline constexpr uint32_t kAddressLatch = 1u << 4;
inline constexpr uint32_t kReadStrobe = 1u << 1;
inline constexpr uint32_t kWriteStrobe = 1u << 0;
inline constexpr uint8_t kReadStatus = 0x70, kReadId = 0x90, kGetFeatures = 0xEE, kSetFeatures = 0xEF, kReset = 0xFF;
inline constexpr uint8_t kKeptFeatures[] = {0x01, 0x10, 0x91, 0x92};
}  // namespace dbus
namespace clk {
inline constexpr uint32_t kControl = 0x1600;
inline constexpr uint32_t kDrpControl = 0x1608;
inline constexpr uint32_t kDrpStatus = 0x160C;
inline constexpr uint32_t kDrpWrite = 1u << 25;
inline constexpr uint32_t kDrpStrobe = 1u << 24;
inline constexpr uint32_t kDrpReset = 1u << 23;
inline constexpr uint32_t kReady = 1u << 16;
inline constexpr uint32_t kLocked = 1u << 17;
inline constexpr uint16_t kDrpDefault = 0x1041;  // low and high time 1, as a clock manager starts
}  // namespace clk

// ---------------------------------------------------------------------------
// Read levels and the equalisation records (Q1-Q4).
//  Q1  Read levels: 0x1824 + 4k stages one signed level byte for each of
//      pads 4k..4k+3 (byte j for pad 4k + j). 0x1820 = bank (bits 0-3) |
//      level row (bits 8-15) gives the staged bytes of every pad to that
//      row of the bank as pending; the bank's next set-read-levels command
//      (N4, low nibble 0xD, with 3 or 5 address bytes) makes every pending
//      row the bank's own, and a read before it reads with the bank's
//      earlier levels. Rows and pads never taken hold 0, and a bank reset
//      or power-up clears them, pending or taken. The card keeps up to
//      kEqRows rows.
//  Q2  "Needs levels" (tests): an erase block so marked reads, on every
//      bank, with t + 1 errors in every chunk (uncorrectable) unless every
//      level of every row given to the bank before the read (pads below
//      the card's pad count) lies in the window [low, high] the test set, or,
//      when no row was given, 0 does; the errors are not kept.
//  Q3  The NAND section's blob items 7 and 8 of the manufacturing
//      information hold the retention and endurance records:
//        retention: byte 0 type (21: eight numbers, 23: nine), 1 model
//        number (1-3), 2 step w, 3 divisor d, 4-5 lowest erase count (u16,
//        little-endian), then the numbers, two bytes each;
//        endurance: byte 0 type 27, 1 model number (1-3), 2-3 strength word
//        (u16), 4-5 target value (u16), then thirteen numbers.
//      A number is two bytes: the low 5 bits of the first are a signed
//      exponent e, its top 3 bits the low bits and the second byte the high
//      8 bits of an 11-bit signed mantissa m; the value is m x 10^(e - 2).
//  Q4  Older manufacturing-information images (typed records behind seven
//      record pointers) name six keys in their key/value records; the
//      keys, and the board part numbers with their classes, are below.
namespace eq {
inline constexpr unsigned kEqRows = 8;
inline constexpr uint8_t kRetention8 = 21, kRetention9 = 23, kEndurance = 27;
inline constexpr unsigned kRetentionHeader = 6, kEnduranceHeader = 6, kEnduranceNumbers = 13;
}  // namespace eq
namespace oldmid {
// Keys A to F (lengths 3, 15, 10, 14, 13, 11).
inline constexpr const char *kKeyAuxPower = "aux";                 // A: the adapter's auxiliary power
inline constexpr const char *kKeyProduct = "product-variant";      // B: a product variant string
inline constexpr const char *kKeyRaidReady = "raid-ready";         // C
inline constexpr const char *kKeyWriteRate = "max-write-rate";     // D
inline constexpr const char *kKeyReserve = "reserve-limit";        // E
inline constexpr const char *kKeyBoardClass = "board-class";       // F
struct PartClass {
  uint32_t part;
  uint8_t cls;
};
// Board part numbers and their classes.
inline constexpr PartClass kPartClasses[] = {
    {400110, 1}, {400111, 1}, {400112, 1}, {400113, 1}, {400120, 1}, {400121, 1}, {400122, 1}, {400123, 1},
    {400210, 2}, {400211, 2}, {400212, 2}, {400213, 2}, {400220, 2}, {400221, 2}, {400222, 2}, {400223, 2},
    {400310, 3}, {400311, 3}, {400312, 3}, {400313, 3}, {400320, 3}, {400321, 3}, {400322, 3}, {400323, 3},
    {400410, 4}, {400411, 4}, {400412, 4}, {400413, 4}, {400420, 4}, {400421, 4}, {400422, 4}, {400423, 4},
    {400610, 6}, {400611, 6}, {400612, 6}, {400613, 6}, {400620, 6}, {400621, 6}, {400622, 6}, {400623, 6},
    {400710, 7}, {400711, 7}, {400712, 7}, {400713, 7}, {400720, 7}, {400721, 7}, {400722, 7}, {400723, 7},
    {400910, 9}, {400911, 9}, {400912, 9}, {400913, 9}, {400920, 9}, {400921, 9}, {400922, 9}, {400923, 9},
    {400930, 9}, {400931, 9}, {400932, 9}, {400933, 9},
};
// The class-9 part whose Controller section gets item 14 = 144 unless its
// revision is 1.
inline constexpr uint32_t kItem14Part = 400921;
}  // namespace oldmid

}  // namespace card::hw
