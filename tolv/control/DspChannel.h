// The DSP channel service: one record per DSP channel (0..81) holding what
// the line messages and the trunk service ask of it, a four-state service
// run every 50 ms that opens the channel's voice path on the DSP, sends the
// commands of the pending requests (DspCmd.h) and closes the path when
// nothing is left, and the handling of every record ADSPB sends back
// (responses, tone and cadence events, caller-ID data).
//
// Everything runs on the event-loop thread (the console's commands too).
#pragma once
#include <cstdint>

struct SkPTmInfo;

constexpr int kDspChannelCount = 82;
constexpr int kDspChannelTsCount = 64;  // channels with a time slot on the time switch
constexpr int kDspDigitRingLen = 20;    // holds 19 waiting digits (equal indexes: empty)

enum DspChannelState : uint32_t {
  DSP_CH_IDLE = 0,      // voice path closed
  DSP_CH_SETUP = 1,     // set-up commands sent, waiting for a response
  DSP_CH_ACTIVE = 2,    // path open, requests served
  DSP_CH_TEARDOWN = 3,  // close sent, waiting for a response
};

struct DspChannelRec {
  uint32_t state;        // DspChannelState
  uint16_t linePort;     // the line port the channel serves
  uint8_t dtmfActive;    // DTMF sending requested and running
  uint8_t burstBusy;     // a burst was sent and its end not yet indicated
  uint8_t restoreTs;     // time slot the line port gets back after DTMF
  uint8_t digitRing[kDspDigitRingLen];
  uint8_t digitWr, digitRd;
  uint32_t burstTime;    // of the running burst, 10 per service run
  uint8_t cpToneReq, cpToneOn, cpToneIdx, cpToneStop;
  uint8_t cidReq, cidOn, cidStop;
  uint8_t setupPending, setupAcked;
  uint8_t teardownPending, teardownAcked;
  uint8_t toneIndReq, toneIndOn, toneIndStop;
  uint32_t lastBusyTime, lastNuTime;  // DSP time of the previous cadence event
};
extern DspChannelRec DspChannel[kDspChannelCount];
// Time slot of DSP channel n (0x20 + n) for the channels that have one.
extern const uint8_t DspChannelTsMap[kDspChannelTsCount];

constexpr uint32_t kDspServiceTicks = 5;     // of the 10 ms timer set
constexpr uint32_t kDspServiceStep = 10;     // added to burstTime per run
constexpr uint32_t kDspBurstLimit = 5000;
constexpr uint32_t kDspBurstDigits = 4;      // digits per burst

// Start-up defaults: echo canceller, cadence parameters, tone plan, and
// every channel's requests and flags cleared (state IDLE).
void DspServiceInit();
// Attaches dsp_10ms_timer to TolvTimerSet (every 5 ticks); logs the result.
void DspTimerStart();
int dsp_10ms_timer(SkPTmInfo* info);
// One run over all channels.
void DspChannelSrv(uint32_t step);

// Command sequences.
int mm_setup_ch_for_TOLV(uint16_t ch);
int mm_cptone_test(uint16_t ch, uint8_t tone);

// Line message handlers (message and its checked total length).
void ToneParamMsgSrv(const uint8_t* msg, uint32_t len);
void ToneMsgSrv(const uint8_t* msg, uint32_t len);
void DtmfSendMsgSrv(const uint8_t* msg, uint32_t len);

// Requests of the trunk service, which connects and disconnects the
// channel's time slot itself. Channels of 82 or more are ignored.
void StartToneDetection(uint8_t ch, uint8_t port);
void StopToneDetection(uint8_t ch);
void StartCIDDetection(uint8_t ch, uint8_t port);
void StopCIDDetection(uint8_t ch);
// Clears every channel's requests (CALL_CLEAR); the service then closes
// the open paths.
void DspChannelReset();

// One record ADSPB sent (the block message body, bodyLen bytes); the
// sender is already checked. A body shorter than a record is dropped.
void DspRecordRx(const uint8_t* body, uint32_t bodyLen);
// Parts of the record handling.
void BusyNuToneCheck(uint16_t ch, uint16_t event, uint32_t time);
void CndRxMsgProc(uint16_t ch, const uint8_t* record);
void DspToneDetected(uint16_t ch, uint16_t tone);
