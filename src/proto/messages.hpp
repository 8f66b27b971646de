#pragma once
// Every message class of the brenvo.agent.v1 package (namespace brenvo::agent::v1),
// generated from the schema in this folder.
#include "agent.pb.h"
#include "config.pb.h"
#include "metrics.pb.h"
#include "redfish.pb.h"
#include "tunnel.pb.h"
