/*
 * Registers TLSR71BadgeReader under LSR-71; it keeps the LSR-73 constructor and protocol.
 */
#include "drivers/lsr7x/LSR71.h"

namespace {
const BadgeReaderRegistration registration({"LSR-71"}, BadgeReaderClassOf<TLSR71BadgeReader>());
} // namespace
