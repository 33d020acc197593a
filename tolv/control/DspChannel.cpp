// The DSP channel service: the channel records, the 50 ms service, the
// line messages that put requests on a channel, and the records ADSPB
// sends back.
#include "control/DspChannel.h"

#include <cstdio>
#include <cstring>

#include "control/DspCmd.h"
#include "control/Tolv.h"
#include "control/TolvMsg.h"
#include "control/Tsw.h"
#include "log/ULog.h"
#include "transport/SkPTm.h"

// Turns requests from line messages and start/stop calls into DSP commands, and turns the DSP's
// records into call control reports. The request handlers switch time slots and mark what they
// want in the channel's record here; the timer-driven DspChannelSrv finds the marks, sets the
// channel up, sends the commands and takes the channel down once no request is left. DspRecordRx
// acknowledges set-up and teardown in the same records, ends DTMF bursts and passes on busy tones
// and caller IDs. A record's linePort decides which line a result is reported for. DspServiceInit
// clears all records, so calling it later drops whatever is in progress.
DspChannelRec DspChannel[kDspChannelCount];

namespace {

constexpr uint8_t tsOf(int n) { return static_cast<uint8_t>(0x20 + n); }

// Message fields are high byte first: 0x01 0x02 reads as 258.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint16_t portOf(const uint8_t* msg) { return be16(msg + 2); }

// Slot and port of a line port for a report; 0 for a port out of range.
int slotPort(uint16_t linePort, uint8_t* slot, uint8_t* port) {
  if (linePort >= kLinePortCount) {
    TOLV_RX_LOG(LOG_MIN, "[dsp_service] line port %u out of range. Report not sent.", linePort);
    return 0;
  }
  *slot = PortSlotTable[linePort];
  *port = static_cast<uint8_t>(linePort - SlotFirstPort[*slot]);
  return 1;
}

// The channel's time slot towards a line port; channels without a time
// slot are served without the connection.
void connectLineToChannel(uint16_t linePort, uint8_t ch) {
  if (ch < kDspChannelTsCount) TSWConnect(PortTsMap[linePort], DspChannelTsMap[ch]);
}

// A message naming a channel that has no record is not served.
bool channelOk(uint8_t ch, const char* handler) {
  if (ch < kDspChannelCount) return true;
  TOLV_RX_LOG(LOG_MIN, "[%s] DSP channel %d out of range (0..%d). Msg not served.", handler, ch, kDspChannelCount - 1);
  return false;
}

// These are RTP's static payload types, 8 for A-law and 0 for mu-law, so PcmLaw 0 means A-law
// here.
uint8_t payloadType() { return PcmLaw == 0 ? 8 : 0; }

uint32_t digitsWaiting(const DspChannelRec& c) {
  // The ring length is added first so that the difference cannot go below 0 after the write index
  // wrapped: in a ring of 32, write 2 and read 30 give 4. Equal indexes mean empty, so a ring
  // holds at most its length less one.
  return (c.digitWr + kDspDigitRingLen - c.digitRd) % kDspDigitRingLen;
}

// Ends a sending once the ring is empty: the line port goes back to the time slot that
// DtmfSendMsgSrv saved, and call control hears that the digits are out. The port is checked before
// it indexes the map; slotPort logs a bad one and the report is left out.
void dtmfFinish(uint16_t ch, DspChannelRec& c) {
  c.dtmfActive = 0;
  c.burstBusy = 0;
  c.burstTime = 0;
  if (c.linePort < kLinePortCount) TSWConnect(PortTsMap[c.linePort], c.restoreTs);
  uint8_t s = 0, p = 0;
  if (slotPort(c.linePort, &s, &p)) CallMsgDtmfSendEnd(s, p);
  (void)ch;
}

// Sends the waiting digits burst by burst, one burst in flight at a time. burstBusy is cleared by
// the DSP's 0x8010 indication in DspRecordRx; the next pass then sends the following burst or,
// with nothing waiting, finishes.
void serveDtmf(uint16_t ch, DspChannelRec& c, uint32_t step) {
  if (c.burstBusy) {
    c.burstTime += step;
    // A sum equal to the limit still waits; only passing it gives the burst up.
    if (c.burstTime <= kDspBurstLimit) return;
    // No end indication came: stop the generator, drop what waits and tell
    // call control that the sending is over, so that it does not wait.
    r2_tone_stop(ch);
    TOLV_RX_LOG(LOG_MIN, "[DspChannelSrv] DSP %d DTMF burst end not indicated: %u digits dropped, send end reported", ch,
         digitsWaiting(c));
    c.digitWr = c.digitRd = 0;
    dtmfFinish(ch, c);
    return;
  }
  uint32_t n = digitsWaiting(c);
  // This is also reached when a message with no digits set dtmfActive, so such a message still
  // gets its send end report.
  if (n == 0) {
    dtmfFinish(ch, c);
    return;
  }
  // Digits past one burst stay in the ring for the next pass after this burst's end.
  if (n > kDspBurstDigits) n = kDspBurstDigits;
  uint8_t digits[kDspBurstDigits];
  for (uint32_t i = 0; i < n; i++) {
    digits[i] = c.digitRing[c.digitRd];
    c.digitRd = static_cast<uint8_t>((c.digitRd + 1) % kDspDigitRingLen);
  }
  c.burstBusy = 1;
  c.burstTime = 0;
  r2_tone_send(ch, digits, static_cast<uint8_t>(n));
}

// Tone indication, call progress tone and caller ID each work with three flags: the request makes
// one pass send the start command and set the on flag, and a later pass that sees the stop flag
// sends the stop and clears all three. Start and stop thus never go out in the same pass, even if
// both were marked before it.
void serveActive(uint16_t ch, DspChannelRec& c, uint32_t step) {
  if (c.dtmfActive) serveDtmf(ch, c, step);
  if (c.toneIndReq) {
    if (!c.toneIndOn) {
      mm_tone_indication_control(ch, 1);
      c.toneIndOn = 1;
    } else if (c.toneIndStop) {
      mm_tone_indication_control(ch, 0);
      c.toneIndStop = c.toneIndReq = c.toneIndOn = 0;
    }
  }
  if (c.cpToneReq) {
    if (!c.cpToneOn) {
      mm_cptone_generation(ch, c.cpToneIdx);
      c.cpToneOn = 1;
    } else if (c.cpToneStop) {
      r2_tone_stop(ch);
      c.cpToneStop = c.cpToneReq = c.cpToneOn = 0;
    }
  }
  if (c.cidReq) {
    if (!c.cidOn) {
      SetCIDDetection(ch, 1);
      c.cidOn = 1;
    } else if (c.cidStop) {
      SetCIDDetection(ch, 0);
      c.cidStop = c.cidReq = c.cidOn = 0;
    }
  }
}

// Only requests keep a channel up. A stop flag alone does not count, so a stop for an idle channel
// does not set it up.
bool anyRequest(const DspChannelRec& c) { return c.dtmfActive || c.toneIndReq || c.cpToneReq || c.cidReq; }

// Any response (or unknown record) for a channel answers what it waits for.
void acknowledge(uint16_t ch) {
  if (ch >= kDspChannelCount) return;
  DspChannelRec& c = DspChannel[ch];
  // An answer counts only while one is pending, and the first one clears the mark. One response is
  // therefore enough for a whole set-up sequence, and the responses to its other commands change
  // nothing.
  if (c.setupPending) {
    c.setupAcked = 1;
    c.setupPending = 0;
  }
  if (c.teardownPending) {
    c.teardownAcked = 1;
    c.teardownPending = 0;
  }
}

// The echo canceller step of a set-up; with it switched off, the test
// sequence sends none.
void echoCanceller(uint16_t ch, bool sendOff) {
  // A DspEcMode other than 0 or 1 sends no command in either branch.
  if (DspEcEnable) {
    if (DspEcMode == 0) mm_enable_echo_cancelor(ch, 1);
    else if (DspEcMode == 1) mm_enable_dual_echo_cancelor(ch);
  } else if (sendOff) {
    if (DspEcMode == 0) mm_enable_echo_cancelor(ch, 0);
    else if (DspEcMode == 1) mm_enable_dual_echo_cancelor(ch);
  }
}

}  // namespace

// Channel n has time slot 0x20 + n, so channel 0 has 0x20 and channel 63 has 0x5F.
const uint8_t DspChannelTsMap[kDspChannelTsCount] = {
    tsOf(0),  tsOf(1),  tsOf(2),  tsOf(3),  tsOf(4),  tsOf(5),  tsOf(6),  tsOf(7),  tsOf(8),  tsOf(9),  tsOf(10),
    tsOf(11), tsOf(12), tsOf(13), tsOf(14), tsOf(15), tsOf(16), tsOf(17), tsOf(18), tsOf(19), tsOf(20), tsOf(21),
    tsOf(22), tsOf(23), tsOf(24), tsOf(25), tsOf(26), tsOf(27), tsOf(28), tsOf(29), tsOf(30), tsOf(31), tsOf(32),
    tsOf(33), tsOf(34), tsOf(35), tsOf(36), tsOf(37), tsOf(38), tsOf(39), tsOf(40), tsOf(41), tsOf(42), tsOf(43),
    tsOf(44), tsOf(45), tsOf(46), tsOf(47), tsOf(48), tsOf(49), tsOf(50), tsOf(51), tsOf(52), tsOf(53), tsOf(54),
    tsOf(55), tsOf(56), tsOf(57), tsOf(58), tsOf(59), tsOf(60), tsOf(61), tsOf(62), tsOf(63)};

void DspServiceInit() {
  DspEcEnable = 1;
  DspEcMode = 0;
  DspToneDetParam = DspToneDetParamDefaults();
  ToneTableSetDefaults();
  // Zeroed read and write indexes are equal, which makes each digit ring empty.
  memset(DspChannel, 0, sizeof DspChannel);
}

void DspTimerStart() {
  if (TolvTimerSet == nullptr) return;
  int id = skPTmSet(TolvTimerSet, kDspServiceTicks, 0, nullptr, nullptr, 0, dsp_10ms_timer, nullptr);
  if (id == 0)
    ULOG(LOG_CRIT, APP, "skPTmSet() FAIL. dsp_10ms_timer Attach Fail.");
  else
    ULOG(LOG_DEB2, APP, "dsp_10ms_timer Attach Ok. tmID(%d)", id);
}

// Each call counts as kDspServiceStep of elapsed time, which serveDtmf adds up against the burst
// limit. The step must therefore match the period set by kDspServiceTicks, or bursts are given up
// too early or too late.
int dsp_10ms_timer(SkPTmInfo* info) {
  if (info == nullptr) {
    ULOG(LOG_CRIT, APP, "skPTm is NULL");
    return 0;
  }
  TolvTimerEnter(nullptr);
  DspChannelSrv(kDspServiceStep);
  TolvTimerLeave();
  return 1;
}

// Moves each channel by at most one state a pass: idle, set-up, active, teardown, idle. A request
// on an idle channel starts the set-up in one pass, a later pass sees the acknowledgement, and
// only the pass after that serves the request. Requests stay marked in the record, so one made
// during teardown is picked up when the channel is idle again.
void DspChannelSrv(uint32_t step) {
  for (uint16_t ch = 0; ch < kDspChannelCount; ch++) {
    DspChannelRec& c = DspChannel[ch];
    switch (c.state) {
      case DSP_CH_IDLE:
        if (!anyRequest(c)) break;
        // The mark must be up before the commands go out, since acknowledge ignores an answer
        // nobody waits for. The old acknowledgement is cleared with it, or the one left from the
        // last set-up would make the channel active at once.
        c.setupPending = 1;
        c.setupAcked = 0;
        mm_setup_ch_for_TOLV(ch);
        mm_enable_rtp(ch, payloadType());
        c.state = DSP_CH_SETUP;
        break;
      case DSP_CH_SETUP:
        if (c.setupAcked) c.state = DSP_CH_ACTIVE;
        break;
      case DSP_CH_ACTIVE:
        if (!anyRequest(c)) {
          // As in the set-up, the old acknowledgement goes before the command. From here on a new
          // request no longer stops the teardown.
          c.teardownPending = 1;
          c.teardownAcked = 0;
          mm_disable_rtp(ch);
          c.state = DSP_CH_TEARDOWN;
          break;
        }
        serveActive(ch, c, step);
        break;
      case DSP_CH_TEARDOWN:
        if (c.teardownAcked) c.state = DSP_CH_IDLE;
        break;
      default:
        break;
    }
  }
}

// Sends the settings a channel needs before it serves requests. Tone indication is explicitly
// switched off, as serveActive switches it on only when asked; RTP is left to the caller.
int mm_setup_ch_for_TOLV(uint16_t ch) {
  mm_set_voice_option(ch, static_cast<uint8_t>(PcmLaw), 0);
  echoCanceller(ch, true);
  mm_set_rpph_params(ch, 0, 0, 200);
  mm_set_dgain(ch, 32, 32);
  mm_set_contry_code(ch, 0);
  mm_tone_indication_control(ch, 0);
  mm_config_dtmf_detection(ch);
  return 0;
}

// Plays a tone directly, past the channel record: no request is marked and no state changes, so
// DspChannelSrv neither waits for this channel nor takes it down. Unlike the normal set-up it
// enables RTP itself.
int mm_cptone_test(uint16_t ch, uint8_t tone) {
  mm_set_voice_option(ch, static_cast<uint8_t>(PcmLaw), 0);
  echoCanceller(ch, false);
  mm_set_rpph_params(ch, 0, 0, 200);
  mm_set_dgain(ch, 32, 32);
  mm_set_contry_code(ch, 7);
  mm_config_dtmf_detection(ch);
  mm_enable_rtp(ch, payloadType());
  mm_cptone_generation(ch, tone);
  return 0;
}

void ToneParamMsgSrv(const uint8_t* msg, uint32_t len) {
  // Each tone takes 16 bytes: two values, then on/off pairs of 4 bytes from byte 4 on. The whole
  // plan must be there before the first table entry is changed.
  if (len < kTfiMsgHeadLen + 16u * kToneCount) {
    TOLV_RX_LOG(LOG_MIN, "[ToneParamMsgSrv] Msg too short for the tone plan. length(%u)", len);
    return;
  }
  for (int i = 0; i < kToneCount; i++) {
    const uint8_t* e = msg + kTfiMsgHeadLen + 16 * i;
    DspTone& t = ToneTable[i];
    t.flags = 0xFF;
    t.segCount = 0;
    bool counting = true;
    for (int k = 0; k < kToneSegments; k++) {
      uint16_t on = be16(e + 4 + 4 * k), off = be16(e + 6 + 4 * k);
      // The entry's two leading values are repeated in each segment; only the on and off times
      // differ.
      t.seg[k] = DspToneSegment{be16(e), 182, be16(e + 2), 182, on, off};
      // Only the segments before the first zero on time count: on times 500, 0, 300 give a
      // segCount of 1, though all three are stored.
      if (on == 0) counting = false;
      if (counting) t.segCount++;
    }
  }
}

void ToneMsgSrv(const uint8_t* msg, uint32_t len) {
  if (len < 14) return;  // the dispatcher's layout holds bytes 12 and 13
  uint8_t type = msg[11], ch = msg[13];
  uint16_t port = portOf(msg);
  if (type > 1) return;
  if (!channelOk(ch, "ToneMsgSrv") || port >= kLinePortCount) return;
  DspChannelRec& c = DspChannel[ch];
  if (type == 0) {
    TSWDisconnect(PortTsMap[port]);
    ULOG(LOG_DEB2, APP, "[%s] Port %d DSP %d Tone Stop", "ToneMsgSrv", port, ch);
    // The line is cut off at once, but the generator runs until serveActive sees this flag.
    c.cpToneStop = 1;
    return;
  }
  uint8_t tone = msg[12];
  if (tone >= kToneCount) {
    TOLV_RX_LOG(LOG_MIN, "[ToneMsgSrv] Port %d DSP %d Tone %d out of range (0..%d). Msg not served.", port, ch, tone,
         kToneCount - 1);
    return;
  }
  ULOG(LOG_DEB2, APP, "[%s] Port %d DSP %d Tone %d Start", "ToneMsgSrv", port, ch, tone);
  connectLineToChannel(port, ch);
  c.cpToneIdx = tone;
  // Clearing the on flag makes serveActive generate again, so a start during a running tone
  // changes over to the new one. Clearing the stop flag keeps an earlier stop from ending it.
  c.cpToneStop = 0;
  c.cpToneOn = 0;
  c.cpToneReq = 1;
}

void DtmfSendMsgSrv(const uint8_t* msg, uint32_t len) {
  if (len < 15) return;  // the dispatcher's layout holds the count
  uint8_t ch = msg[13], portByte = msg[12];
  uint16_t port = portOf(msg);
  // The count is the low four bits, 0 to 15: 0x25 means 5 digits.
  uint32_t n = msg[14] & 0x0F;
  if (!channelOk(ch, "DtmfSendMsgSrv") || port >= kLinePortCount) return;
  if (portByte >= kMsgPortTsMapLen) {
    TOLV_RX_LOG(LOG_MIN, "[DtmfSendMsgSrv] restore port byte %d out of range (0..%d). Msg not served.", portByte,
         kMsgPortTsMapLen - 1);
    return;
  }
  // Digits start at byte 16, so 5 of them need a length of at least 21. Without digits the 15
  // bytes checked above are enough.
  if (n && 16 + n > len) {
    TOLV_RX_LOG(LOG_MIN, "[DtmfSendMsgSrv] %u digits run past the length(%u). Msg not served.", n, len);
    return;
  }
  // Every digit is checked before the record is touched, so a refused message leaves no part of a
  // number in the ring.
  for (uint32_t i = 0; i < n; i++)
    if (msg[16 + i] >= kDspDtmfDigits) {
      TOLV_RX_LOG(LOG_MIN, "[DtmfSendMsgSrv] digit value %d out of range (0..15). Msg not served.", msg[16 + i]);
      return;
    }
  DspChannelRec& c = DspChannel[ch];
  // A number is sent whole or not at all: the digits join the ring only
  // when they all fit beside those still waiting.
  uint32_t waiting = digitsWaiting(c);
  // One place stays free, because a full ring would have equal indexes and look empty.
  if (waiting + n > kDspDigitRingLen - 1) {
    TOLV_RX_LOG(LOG_MIN, "[DtmfSendMsgSrv] DSP %d %u digits do not fit beside %u waiting. Msg not served.", ch, n,
         waiting);
    return;
  }
  // dtmfFinish uses both of these at the end. A message that adds to digits still waiting replaces
  // them, so the single end report names the later port.
  c.restoreTs = MsgPortTsMap[portByte];
  c.linePort = port;
  uint8_t s = PortSlotTable[port];
  ULOG(LOG_DEB2, APP, "[%s] Slot %d Port %d DTMF Send Msg Rcv", "DtmfSendMsgSrv", s, port - SlotFirstPort[s]);
  connectLineToChannel(port, ch);
  for (uint32_t i = 0; i < n; i++) {
    c.digitRing[c.digitWr] = msg[16 + i];
    c.digitWr = static_cast<uint8_t>((c.digitWr + 1) % kDspDigitRingLen);
  }
  c.dtmfActive = 1;
}

// The request flag also opens BusyNuToneCheck for this channel, which reports on the port stored
// here. Clearing the on flag has the command sent again even if indication is already running.
void StartToneDetection(uint8_t ch, uint8_t port) {
  if (ch >= kDspChannelCount) return;
  DspChannelRec& c = DspChannel[ch];
  c.linePort = port;
  c.toneIndStop = 0;
  c.toneIndOn = 0;
  c.toneIndReq = 1;
}

void StopToneDetection(uint8_t ch) {
  // Until serveActive has sent the stop and cleared the request, detections are still reported.
  if (ch < kDspChannelCount) DspChannel[ch].toneIndStop = 1;
}

void StartCIDDetection(uint8_t ch, uint8_t port) {
  if (ch >= kDspChannelCount) return;
  DspChannel[ch].linePort = port;
  // The on flag is left alone, so a start while detection runs sends no second command and just
  // changes the port that CndRxMsgProc reports on.
  DspChannel[ch].cidReq = 1;
}

void StopCIDDetection(uint8_t ch) {
  if (ch < kDspChannelCount) DspChannel[ch].cidStop = 1;
}

void DspChannelReset() {
  // The channel states stay as they are: an active channel finds no request on its next pass and
  // goes through the normal teardown.
  for (DspChannelRec& c : DspChannel) c.dtmfActive = c.cpToneReq = c.toneIndReq = c.cidReq = 0;
}

// Sorts a record by class, type and function code. Every record except a channel indication ends
// in acknowledge, including a response with an error result, so a failed command does not hold the
// channel in set-up or teardown.
void DspRecordRx(const uint8_t* rec, uint32_t bodyLen) {
  if (bodyLen < kDspRecordLen) {
    if (TolvRxRefusalLogged(LOG_MIN, ULOG_SITE("tolv DSP records refused: length")))
      ULOG(LOG_MIN, APP, "[cb_APISMsgRx] DSP record too short. bodyLen(%u)", bodyLen);
    return;
  }
  uint16_t ch = dspGet16(rec + kDspOffChNo);
  uint8_t cls = rec[kDspOffCls], type = rec[kDspOffType];
  uint16_t code = dspGet16(rec + kDspOffFCode);
  uint16_t p1 = dspParam(rec, 1);
  uint32_t time = dspGet32(rec + 16);
  bool ack = true;
  if (cls == DSP_CLS_CHANNEL && type == DSP_TYPE_RESPONSE) {
    if (code == 0x803C)
      ULOG(LOG_DEB2, APP, " [DSP_MAIN](%02d) ReadData(): CND_STOP sent!(Result Code: 0x%04X)", ch, p1);
    else if (p1 != 0)
      TOLV_RX_LOG(LOG_MIN, " [DSP_MAIN](%02d) ReadData(): Function code [0x%04X] is fail(result=0x%x) ", ch, code, p1);
  } else if (cls == DSP_CLS_CHANNEL && type == DSP_TYPE_INDICATION) {
    // Indications come unasked and say nothing about a command, so they must not complete a set-up
    // or teardown.
    ack = false;
    switch (code) {
      case 0x8011:
        ULOG(LOG_DEB2, APP, " [DSP_MAIN](%02d) ReadData: Receive a FAXSTATE indication.(0x%04X)", ch, p1);
        break;
      case 0x8017:
        ULOG(LOG_DEB2, APP, " [DSP_MAIN](%02d) ReadData(): An Event is detected (Time = 0x%x, Event = 0x%02x)", ch,
             time, p1);
        BusyNuToneCheck(ch, p1, time);
        break;
      case 0x80AD:
        ULOG(LOG_DEB2, APP, " [DSP_MAIN](%02d) ReadData(): Recieve a CNDRXMSG indication.", ch);
        CndRxMsgProc(ch, rec);
        break;
      case 0x800D:
        ULOG(LOG_DEB2, APP, " [DSP_MAIN](%02d) ReadData(): An Tone is detected (Time = 0x%x, Tone = 0x%02x)", ch,
             time, p1);
        DspToneDetected(ch, p1);
        break;
      case 0x8010:
        // The burst is out; the next service pass sends more digits or reports the end.
        if (ch < kDspChannelCount) DspChannel[ch].burstBusy = 0;
        break;
      default:
        break;
    }
  } else if (cls == DSP_CLS_DEVICE) {
    if (type == DSP_TYPE_RESPONSE && code == 0x041C && p1 != 0)
      TOLV_RX_LOG(LOG_MIN, " [DSP_MAIN] ReadData: CP_SET_COUNTRY_CODE_PARAMS ERROR!(result = 0x%x)\n", p1);
  } else if (cls != DSP_CLS_CHANNEL) {
    TOLV_RX_LOG(LOG_MIN,
         " [DSP_MAIN](%02d) ReadData(): ERROR Unknown CmdCls(=%d) ucCmdType(=%d) usFCode(=%d) ausParam[1]=0x%04X "
         "(ch_no=0x%x, vp_chid=0x%x) ",
         ch, cls, type, code, p1, ch, ch);
  }
  if (ack) acknowledge(ch);
}

// Reports a busy or NU tone to call control only when the same event was seen shortly before, so
// that it follows the tone's cadence. Events on a channel without a tone indication request are
// ignored.
void BusyNuToneCheck(uint16_t ch, uint16_t event, uint32_t time) {
  if (ch >= kDspChannelCount || !DspChannel[ch].toneIndReq) return;
  DspChannelRec& c = DspChannel[ch];
  const TolvDspToneDetParam& p = DspToneDetParam;
  uint32_t* last;
  uint32_t cadence;
  void (*report)(uint8_t, uint8_t);
  if (event == 0x34) {
    // Each tone has its own last time, so a detection of one does not count towards the other.
    last = &c.lastBusyTime;
    cadence = p.busyOnTime + p.busyOffTime;
    report = CallMsgTrkBusytoneDet;
  } else if (event == 0x35) {
    last = &c.lastNuTime;
    cadence = p.nuCongOnTime + p.nuOffTime;
    report = CallMsgTrkNutoneDet;
  } else {
    return;
  }
  uint8_t s = 0, pt = 0;
  // The limit is 20 times the cadence sum: on 50 and off 50 give 2000, so a gap of 1500 reports
  // and one of 2000 does not. Testing the order first keeps the unsigned difference from wrapping.
  if (*last < time && time - *last < cadence * 2500u / 125u && slotPort(c.linePort, &s, &pt)) report(s, pt);
  *last = time;
}

namespace {

constexpr uint32_t kCidBufLen = 96;
constexpr uint32_t kCidHexBytes = 63;  // what the 127-character text shows

// The fields of one caller-ID report.
struct Cid {
  // A flag says that the field was in the message, even with length 0. A reason stays 0xFF unless
  // the message gives one.
  uint8_t dateFlag = 0, dateLen = 0, date[8] = {};
  uint8_t numFlag = 0, numLen = 0, num[20] = {}, numReason = 0xFF;
  uint8_t nameFlag = 0, nameLen = 0, name[20] = {}, nameReason = 0xFF;
};

// A parameter longer than its kind allows ends the processing.
bool overLimit(uint8_t len, uint8_t max, const char* line) {
  if (len <= max) return false;
  TOLV_RX_LOG(LOG_MIN, "%s", line);
  return true;
}

// The multiple data message parameters of m (total bytes, head included)
// into cid; false (logged) on a parameter over its limit or past the end.
bool parseMdmf(uint16_t ch, const uint8_t* m, uint32_t total, Cid& cid) {
  // Parameters are a type byte, a length byte and the value, starting after the message's own two
  // head bytes. The first date, number, reason or name wins and repeats are skipped. On false, cid
  // may be partly filled and must not be reported.
  uint8_t ddn[20], ddnLen = 0;
  bool haveDdn = false, dateSeen = false, numSeen = false, rfabSeen = false, nameSeen = false, rfnaSeen = false;
  uint32_t pos = 2;
  while (pos < total) {
    // The first test makes sure the length byte exists before the second reads it. With a total of
    // 12 and a parameter at 8, length 2 fits and length 3 is refused.
    if (pos + 2 > total || pos + 2u + m[pos + 1] > total) {
      TOLV_RX_LOG(LOG_MIN, "[API_LIB](%02d) CndRxMsgProc(): CID Rx parameter runs past the message", ch);
      return false;
    }
    uint8_t type = m[pos], len = m[pos + 1];
    const uint8_t* v = m + pos + 2;
    // Moving on before the switch lets a skipped repeat or an unknown type simply break out to the
    // next parameter.
    pos += 2u + len;
    switch (type) {
      case 1:
        if (overLimit(len, 8, "CID Rx Date len exceed 8 bytes")) return false;
        if (dateSeen) break;
        dateSeen = true;
        memcpy(cid.date, v, len);
        cid.dateLen = len;
        cid.dateFlag = 1;
        break;
      case 2:
        if (overLimit(len, 20, "CID Rx Num len exceed 20 bytes")) return false;
        if (numSeen) break;
        numSeen = true;
        memcpy(cid.num, v, len);
        cid.numLen = len;
        cid.numFlag = 1;
        break;
      case 3:
        if (overLimit(len, 20, "CID Rx DDNO len exceed 20 bytes")) return false;
        if (numSeen) break;
        // Held aside, because a type 2 number may still follow and takes precedence.
        memcpy(ddn, v, len);
        ddnLen = len;
        haveDdn = true;
        break;
      case 4:
        if (overLimit(len, 1, "CID Rx RFAB exceed 1 byte")) return false;
        if (rfabSeen) break;
        rfabSeen = true;
        if (len) cid.numReason = v[0];
        break;
      case 7:
        if (overLimit(len, 20, "CID Rx name exceed 20 bytes")) return false;
        if (nameSeen) break;
        nameSeen = true;
        memcpy(cid.name, v, len);
        cid.nameLen = len;
        cid.nameFlag = 1;
        break;
      case 8:
        if (overLimit(len, 1, "CID Rx RFNA exceed 1 byte")) return false;
        if (rfnaSeen) break;
        rfnaSeen = true;
        if (len) cid.nameReason = v[0];
        break;
      default:
        break;
    }
  }
  if (haveDdn && !numSeen) {
    memcpy(cid.num, ddn, ddnLen);
    cid.numLen = ddnLen;
    cid.numFlag = 1;
  }
  return true;
}

}  // namespace

void CndRxMsgProc(uint16_t ch, const uint8_t* record) {
  if (ch >= kDspChannelCount) return;
  uint16_t status = dspParam(record, 1);
  const uint8_t* src = record + 16;
  uint32_t L = src[1], total = L + 2;
  // The length byte can say up to 255, so this check must come before the copy; lengths up to 94
  // pass.
  if (total > kCidBufLen) {
    TOLV_RX_LOG(LOG_MIN, "[API_LIB](%02d) CndRxMsgProc(): CNDRXMSG length %u exceeds %u bytes. Msg dropped.", ch, L,
         kCidBufLen - 2);
    return;
  }
  uint8_t m[kCidBufLen];
  memcpy(m, src, total);
  char text[2 * kCidHexBytes + 1] = "";
  // Each step writes two digits and a NUL that the next one overwrites. 63 bytes fill 126
  // characters, and the last NUL takes the final place; longer messages are shown cut.
  for (uint32_t i = 0; i < total && i < kCidHexBytes; i++) snprintf(text + 2 * i, 3, "%02X", m[i]);
  ULOG(LOG_DEB2, APP, "CID Rx Data:%s", text);
  // Status 1 goes on, so the message is still parsed and its faults logged, but the check before
  // the report holds it back.
  if (status > 1) {
    TOLV_RX_LOG(LOG_MIN,
         "[API_LIB](%02d) CndRxMsgProc(): CNDRXMSG Msg Status Error %d [Checksum(1), CRC(2), Truncation(3)]", ch,
         status);
    return;
  }
  ULOG(LOG_DEB2, APP, "[API_LIB](%02d) CndRxMsgProc(): CNDRXMSG OK!(len=%d, id=%d)", ch, L, m[0]);
  Cid cid;
  if (m[0] == 4) {
    // Single data format: 8 date bytes, then either one reason byte or the number. Length 18 thus
    // means a 10-digit number, and the longest allowed, 23, gives 15, which fits num.
    if (L < 9 || L > 23) return;
    memcpy(cid.date, m + 2, 8);
    cid.dateFlag = 1;
    cid.dateLen = 8;
    if (L == 9) {
      cid.numReason = m[10];
    } else {
      cid.numLen = static_cast<uint8_t>(L - 8);
      memcpy(cid.num, m + 10, cid.numLen);
      cid.numFlag = 1;
    }
  } else if (m[0] == 0x80) {
    if (!parseMdmf(ch, m, total, cid)) return;
  } else {
    return;
  }
  uint8_t s = 0, p = 0;
  // The port is the one last stored in the channel's record, normally by StartCIDDetection.
  if (status != 0 || !slotPort(DspChannel[ch].linePort, &s, &p)) return;
  CallMsgTrkCid(s, p, cid.dateFlag, cid.dateLen, cid.date, cid.numFlag, cid.numLen, cid.num, cid.numReason,
                cid.nameFlag, cid.nameLen, cid.name, cid.nameReason);
}

void DspToneDetected(uint16_t, uint16_t) {}
