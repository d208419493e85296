// Every kind the page offers, one import each, in the order of their panels.
import './speed.js';
import './efficiency.js';
import './dhcp.js';
import './firewall.js';
import './capacity.js';
import './route.js';
