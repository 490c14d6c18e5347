// The parts of the registration handlers that the API's sources and tests share: the body of a
// registration, its checks, and the JSON answers.
#pragma once

#include <string>
#include <string_view>

#include "api/server.h"
#include "base/error.h"
#include "mesh/mesh.h"

namespace corvane::api {

// The body of a registration.
struct registerRequest {
  std::string peer_type;
  std::string name;
  std::string public_key;
  std::string location;
  std::string guard_type;
  std::string subnet;
};

// Writes a JSON body (one line, as base::EncodeJsonObject makes it) with the status code.
void writeJSON(Response& w, int status, std::string body);

// Writes {"error": message} with the status code.
void writeError(Response& w, int status, std::string_view message);

// Decodes a registration body; fails when it is not JSON of the expected shape.
base::Result<registerRequest> decodeRegisterRequest(std::string_view body);

// The first rule of a registration that the request breaks, as the message for the client. A
// venue's subnet must also keep the rules a registrant's LAN keeps on its own
// (mesh::CheckLANForm: a private range, at most /16 or /48); whether it clashes with the
// inventory is checked once the inventory is loaded.
// An invitation's member is held to the scope the operator gave its LAN instead.
base::Status validateRegisterRequest(const registerRequest& req,
                                     mesh::LANScope scope = mesh::LANScope::kRegistrant);

// Refuses a name that the inventory already holds for the kind being registered.
base::Status checkMeshDuplicate(const mesh::Mesh& m, std::string_view peer_type,
                                const std::string& name);

// Refuses a venue's subnet that would clash with the inventory as a LAN (mesh::CheckNewLAN).
base::Status checkSubnet(const mesh::Mesh& m, const registerRequest& req);

// The tunnel address of the member of that kind and name, or "" when there is none.
std::string findPeerAddress(const mesh::Mesh& m, std::string_view peer_type,
                            const std::string& name);

}  // namespace corvane::api
