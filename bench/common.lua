-- Helpers shared by the wrk scripts: a seed and an index per thread, an id walk that keeps the
-- threads' writes apart, and a done() hook that prints the run's figures on one line that
-- run.sh parses.
--
-- Every script takes two arguments after "--": the highest seeded post id and wrk's thread
-- count (wrk tells neither to the threads).
local M = {}

local threads = {}

-- Runs in wrk's main Lua state, once per thread, before that thread's init().
function M.setup(thread)
  thread:set("thread_index", #threads)
  threads[#threads + 1] = thread
end

-- Reads the script arguments and seeds this thread's random numbers, different per thread so
-- that the threads do not ask for the same ids in the same order.
function M.init(args)
  local max_id = tonumber(args[1]) or 10000
  local thread_count = tonumber(args[2]) or 1
  math.randomseed(7919 * (thread_index + 1))
  return max_id, thread_count
end

-- A random order over the ids that this thread alone uses (those equal to its index modulo
-- the thread count), walked round and round. An id comes back only after all the others of
-- the thread, long after its previous request has been answered, so two edits of one post
-- never overlap and the version check has nothing to refuse.
function M.id_walk(max_id, thread_count)
  local ids = {}
  for id = thread_index + 1, max_id, thread_count do
    ids[#ids + 1] = id
  end
  for i = #ids, 2, -1 do
    local j = math.random(i)
    ids[i], ids[j] = ids[j], ids[i]
  end
  local position = 0
  return function()
    position = position % #ids + 1
    return ids[position]
  end
end

local function count(n)
  return math.floor(tonumber(n) or 0)
end

-- Latencies are in microseconds. status_errors counts answers with a status of 400 or more;
-- the other counters are socket errors.
function M.done(summary, latency, _)
  local errors = summary.errors
  io.write(string.format(
    "BENCH requests=%d duration_us=%d p50_us=%d p99_us=%d status_errors=%d " ..
    "connect_errors=%d read_errors=%d write_errors=%d timeouts=%d\n",
    count(summary.requests), count(summary.duration), count(latency:percentile(50)),
    count(latency:percentile(99)), count(errors.status), count(errors.connect),
    count(errors.read), count(errors.write), count(errors.timeout)))
end

return M
