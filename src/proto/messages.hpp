#pragma once
// Every message class of the brenvo.agent.v1 package (namespace brenvo::agent::v1),
// generated from the schema in brenvo/agent/v1/ beside this header.
#include "brenvo/agent/v1/agent.pb.h"
#include "brenvo/agent/v1/config.pb.h"
#include "brenvo/agent/v1/metrics.pb.h"
#include "brenvo/agent/v1/redfish.pb.h"
#include "brenvo/agent/v1/tunnel.pb.h"
