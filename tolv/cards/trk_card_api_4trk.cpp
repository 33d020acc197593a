// The driver of the 4-port trunk card (one SLAC): its operation table.
// Its entries are still empty, so a slot of this card type gets the
// results of an empty slot (CardDrvOps.h).
#include "CardDrvOps.h"

extern const TrkDrvOps TrkDrvTable = {};
