#pragma once
// Placing one downloaded file of a bundle: a plain copy with a fixed mode, or a
// gzip-compressed tar archive unpacked into a directory.
#include <expected>
#include <string>

#include "platform/agent_env.hpp"
#include "proto/messages.hpp"

namespace brenvo_agent::controller::bundle {

// Whether the destination exists, not as a symbolic link, with the size the
// deploy gives; for an archive the directory's own size is compared. An unpack
// or a copy that began and never finished (its folder not synced included)
// leaves it not provisioned.
std::expected<bool, std::string> is_file_deploy_provisioned(const platform::Paths& paths,
                                                             const brenvo::agent::v1::FileDeploy& deploy);

// True when placed; false when the source is not downloaded yet or tar failed.
// A plain file is written beside its destination and renamed over it with its
// mode already set; an archive whose destination is a link is refused.
// Whether a record of a deployed bundle names an archive's destination: if so,
// the start-up sweep looks beside it for a stage a crash left, and an unpack
// that changes nothing marks nothing (see unpack_marker.hpp); if none does, a
// tree placed where no partition is mounted drops a placed-across mark there.
// `unknown` (the records cannot be read) does neither: it marks as for no
// record and keeps the mark as for one.
enum class Recorded { no, yes, unknown };

std::expected<bool, std::string> provision_file_deploy(const platform::AgentEnv& env, const std::string& file_id,
                                                       const brenvo::agent::v1::FileDeploy& deploy,
                                                       Recorded recorded = Recorded::no);

// Whether a downloaded source exists; false is logged at debug, other failures at error.
std::expected<bool, std::string> source_downloaded(const std::filesystem::path& source, const char* target);

}  // namespace brenvo_agent::controller::bundle
