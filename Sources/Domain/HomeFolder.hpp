#pragma once
#include <string>

namespace bytegarden {

// The current user's real home folder from the user database (getpwuid_r of getuid()), never a
// sandbox container. $HOME serves only when the user database has no entry, and "/" when neither
// is known.
std::string realHomeFolder();

} // namespace bytegarden
