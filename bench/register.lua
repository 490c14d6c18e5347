-- wrk script: every request registers a new brimlet unit under a name no other request uses.
-- Each of the two threads (-t2) stops once it has 450 registrations: 900 in all, and at most the
-- 14 requests still in flight then, stay below the 1,000 pending requests the API holds, so no
-- answer is a 429 and the run measures registrations only.
local counter = 0
local registered = 0
local share = 450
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
    return
  end
  registered = registered + 1
  if registered >= share then
    wrk.thread:stop()
  end
end
