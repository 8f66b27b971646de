-- The BitScope blade controller on its serial line. Commands are single characters,
-- optionally after a station address "[%2x]{" (relayed to another station) or a
-- meter address "[%2d]"; the controller echoes every character it receives and
-- answers after a newline with one line ending in a newline. A command that goes
-- wrong leaves whatever it did not read on the line: nothing resynchronises.

-- What the script calls is taken here, when it is loaded, so nothing assigned to the
-- state's globals or library tables later changes the driver.
local assert, type, tonumber, require = assert, type, tonumber, require
local format, sub, gmatch = string.format, string.sub, string.gmatch

-- Reads one line, a character at a time, at most maxLength + 1 characters. A read
-- that times out gives the empty string, which adds nothing and does not end the
-- loop, so a line that never comes costs maxLength + 1 time-outs.
local function readline(serial, maxLength, timeout)
  local line = ''
  for _ = 1, maxLength + 1 do
    local c = serial:read(1, timeout)
    if c == nil or c == '\n' then
      break
    end
    line = line .. c
  end
  return line
end

-- Sends the command a character at a time, each one echoed before the next.
local function write_command(serial, command, timeout)
  for i = 1, #command do
    local c = sub(command, i, i)
    serial:write(c)
    assert(serial:read(1, timeout) == c)
  end
end

-- Five hexadecimal words: id, ms, pwr, cur, fan. A word that is not hexadecimal
-- gives nil.
local function parse_status_line(line)
  local words = {}
  for word in gmatch(line, '%S+') do
    words[#words + 1] = word
  end
  assert(#words == 5)
  return tonumber(words[1], 16), tonumber(words[2], 16), tonumber(words[3], 16), tonumber(words[4], 16),
    tonumber(words[5], 16)
end

-- Relays `command` to `station` and returns its one reply line; "}" ends the relay.
local function perform_remote_command(serial, station, command, timeout)
  assert(type(station) == 'number')
  write_command(serial, format('[%2x]{', station) .. command, timeout)
  assert(serial:read(1, timeout) == '\n')
  local line = readline(serial, 1000, timeout)
  write_command(serial, '}', timeout)
  return line
end

-- The four helpers are also globals of the driver's state.
_G.readline, _G.write_command, _G.parse_status_line, _G.perform_remote_command =
  readline, write_command, parse_status_line, perform_remote_command

local M = {}

function M.init(context, params)
  local Serial = require('periphery.Serial')
  context.serial = Serial(params.device, params.baudrate)
  context.timeoutMillis = params.timeoutMillis or 50
end

function M.get_status(context)
  local serial, timeout = context.serial, context.timeoutMillis
  serial:write('=')
  assert(serial:read(1, timeout) == '=')
  assert(serial:read(1, timeout) == '\n')
  return parse_status_line(readline(serial, 14, timeout))
end

function M.get_uuid(context)
  local serial, timeout = context.serial, context.timeoutMillis
  serial:write('#')
  assert(serial:read(1, timeout) == '#')
  assert(serial:read(1, timeout) == '\n')
  local line = readline(serial, 36, timeout)
  assert(#line == 36)
  return line
end

-- The raw reading, or nil when the reply is not hexadecimal.
function M.get_meter(context, meter)
  local serial, timeout = context.serial, context.timeoutMillis
  assert(type(meter) == 'number')
  write_command(serial, format('[%2d]M', meter), timeout)
  assert(serial:read(1, timeout) == '\n')
  return tonumber(readline(serial, 4, timeout), 16)
end

function M.get_remote_status(context, station)
  return parse_status_line(perform_remote_command(context.serial, station, '=', context.timeoutMillis))
end

function M.get_remote_uuid(context, station)
  return perform_remote_command(context.serial, station, '#', context.timeoutMillis)
end

-- "/" powers the station on, a backslash off; the controller sends no reply.
function M.set_remote_power(context, station, value)
  assert(type(station) == 'number')
  assert(type(value) == 'boolean')
  local switch = value and '/' or '\\'
  write_command(context.serial, format('[%2x]{', station) .. switch .. '}', context.timeoutMillis)
end

-- Sends the key a character at a time and reads no echo.
function M.unlock(context, key)
  for i = 1, #key do
    context.serial:write(sub(key, i, i))
  end
end

return M
