/*
 * Holds the one slot table of the process, built on first use.
 */
#include "app/zema/ulvo/ulvo_slots.h"

namespace zem::zema {

UlvoSlots& Slots() {
    static UlvoSlots slots;
    return slots;
}

}  // namespace zem::zema
