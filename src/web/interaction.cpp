/*
 * Holds the process-wide atomic tally, which starts at zero.
 */
#include "web/interaction.h"

namespace tovik {

std::atomic<std::uint32_t> interaction_counter{0};

}  // namespace tovik
