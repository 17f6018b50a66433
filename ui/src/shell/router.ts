// Sorts the pushes of one window: events to the page's listeners by name, channel messages to
// the channel with that id. Channels register themselves when created and leave when released
// (their stream ended or their owner closed them); messages for a channel that is not
// registered, released or never known, are dropped.

import { Channel, type ChannelOptions } from './channel';
import type { EventRecord, Push } from './types';

type Listener = (record: EventRecord) => void;

export class PushRouter {
  private readonly channels = new Map<number, Channel<unknown>>();
  private readonly listeners = new Map<string, Map<number, Listener>>();
  private nextListener = 1;

  openChannel<T>(onMessage: (message: T) => void, options: ChannelOptions = {}): Channel<T> {
    const channel: Channel<T> = new Channel<T>(onMessage, {
      ...options,
      onRelease: () => {
        this.channels.delete(channel.id);
        options.onRelease?.();
      },
    });
    this.channels.set(channel.id, channel as Channel<unknown>);
    return channel;
  }

  /** How many channels are registered (for tests and diagnostics). */
  get openChannels(): number {
    return this.channels.size;
  }

  addListener(event: string, listener: Listener): number {
    const id = this.nextListener++;
    let named = this.listeners.get(event);
    if (!named) this.listeners.set(event, (named = new Map()));
    named.set(id, listener);
    return id;
  }

  removeListener(event: string, id: number): void {
    const named = this.listeners.get(event);
    named?.delete(id);
    if (named && named.size === 0) this.listeners.delete(event);
  }

  deliver = (push: Push): void => {
    if ('event' in push) {
      for (const listener of [...(this.listeners.get(push.event)?.values() ?? [])]) {
        try {
          listener({ event: push.event, payload: push.payload });
        } catch (error) {
          setTimeout(() => {
            throw error;
          }, 0);
        }
      }
      return;
    }
    const channel = this.channels.get(push.channel);
    if (!channel) return;
    channel.receive(push.seq, 'bytes' in push ? push.bytes : push.message);
  };
}
