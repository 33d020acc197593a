// Small TCP helpers that stand apart from the TCP entity: the abortive close
// of a socket and the texts of a TCP connection's state and role.
#pragma once

// States of a TCP-layer connection (also the reason given to an entity's
// state callback).
enum SkTCPState {
  skTCPStateINIT = 0,
  skTCPStateCONNECTED = 1,
  skTCPStateLISTEN = 2,
  skTCPStateCLOSE = 3,
  skTCPStateABORT = 4,
  skTCPStateCANCEL = 5,
  skTCPStateOVERFLOW = 6,
  skTCPStateFDMAX = 7,
  skTCPStateSTFULL = 8,  // has no text of its own ("Unknown")
  skTCPStateBADDATA = 9,
};

// Roles of a TCP-layer connection.
enum SkTCPChoice {
  skTCPChoiceServer = 1,   // a listening socket
  skTCPChoiceGClient = 2,  // a connection accepted by a server
  skTCPChoiceClient = 3,   // a connection this process opened
};

// Set to skTCPStateFDMAX by the stand-by accept handler when its accept
// fails; printed by the trace line of skTCPMakeClose only.
extern int skTCPTraceState;

// Abortive close: linger on with 0 s, then close. The peer gets a reset,
// unsent data is dropped. A negative descriptor only writes the trace line.
// Callers that keep the descriptor set their copy to -1 afterwards.
void skTCPMakeClose(int fd);

// Text of a state into buf (at least 20 bytes): "skTCPStateINIT", ...,
// "Unknown" for 8 and any value outside the table.
void skTCPStateStr(int state, char* buf);
// Text of a role into buf (at least 8 bytes): "Server", "GClient", "Client",
// "Unknown".
void skTCPChoiceStr(int choice, char* buf);
