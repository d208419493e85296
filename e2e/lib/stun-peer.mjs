// A STUN server that answers a Binding Request the way RFC 8489 asks:
// XOR-MAPPED-ADDRESS only, with the request's transaction id. Resolves to the
// bound socket (127.0.0.1, a free port); close it when done.
import dgram from 'node:dgram';

export function startStunPeer() {
  const socket = dgram.createSocket('udp4');
  socket.on('message', (msg, rinfo) => {
    if (msg.length < 20 || msg.readUInt16BE(0) !== 0x0001 || msg.readUInt32BE(4) !== 0x2112a442) return;
    const answer = Buffer.alloc(32);
    answer.writeUInt16BE(0x0101, 0);
    answer.writeUInt16BE(12, 2);
    answer.writeUInt32BE(0x2112a442, 4);
    msg.copy(answer, 8, 8, 20);
    answer.writeUInt16BE(0x0020, 20);
    answer.writeUInt16BE(8, 22);
    answer.writeUInt16BE(0x0001, 24);
    answer.writeUInt16BE(rinfo.port ^ 0x2112, 26);
    const ip = rinfo.address.split('.').reduce((a, b) => (a << 8) + Number(b), 0) >>> 0;
    answer.writeUInt32BE((ip ^ 0x2112a442) >>> 0, 28);
    socket.send(answer, rinfo.port, rinfo.address);
  });
  return new Promise((resolve) => socket.bind(0, '127.0.0.1', () => resolve(socket)));
}
