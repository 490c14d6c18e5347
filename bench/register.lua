-- wrk script: every request registers a new brimlet unit under a name no other request uses.
local counter = 0
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("prefix", "b" .. os.time() .. "-" .. threads .. "-")
end

function init(args)
  token = os.getenv("CORVANE_API_TOKEN") or "bench-token"
  key = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA="
end

function request()
  counter = counter + 1
  local body = string.format('{"peer_type":"brimlet","name":"%s%d","public_key":"%s"}',
                             prefix, counter, key)
  return wrk.format("POST", "/api/v1/register",
                    {["Authorization"] = "Bearer " .. token,
                     ["Content-Type"] = "application/json"}, body)
end

function response(status, headers, body)
  if status ~= 201 then
    io.stderr:write("unexpected status " .. status .. ": " .. body .. "\n")
  end
end
